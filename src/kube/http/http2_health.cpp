#include "kube/http/http2_health.h"

#include <cstring>
#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/ioctl.h>

#include <fmt/format.h>

#include "kube/http/socket_info.h"
#include "support/decimal.h"
#include "support/diag.h"
#include "support/quote.h"

namespace rebalancer::kube {

namespace {

// Past about 31 years a number of seconds is a typing error, and it still fits
// the nanoseconds it is compared in.
constexpr int64_t kMostSeconds = 1'000'000'000;

std::chrono::seconds secondsFromEnv(const Environment& env, const char* name,
                                    std::chrono::seconds fallback) {
  const char* raw = env.get(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  const std::string value(raw);
  const Decimal n = parseDecimal(value, -kMostSeconds, kMostSeconds, Sign::Allowed);
  if (n) return std::chrono::seconds(n.value);
  const char* problem = n.error == DecimalError::Range ? "value out of range" : "invalid syntax";
  diag::warning(fmt::format("Illegal {}({}): strconv.Atoi: parsing {}: {}. Default value {} is used", name,
                            quote(value), quote(value), problem, fallback.count()));
  return fallback;
}

}  // namespace

Http2HealthSettings Http2HealthSettings::fromEnvironment(const Environment& env) {
  Http2HealthSettings s;
  s.readIdle = secondsFromEnv(env, "HTTP2_READ_IDLE_TIMEOUT_SECONDS", s.readIdle);
  s.pingTimeout = secondsFromEnv(env, "HTTP2_PING_TIMEOUT_SECONDS", s.pingTimeout);
  return s;
}

bool negotiatedHttp2(SSL* ssl) {
  if (ssl == nullptr) return false;
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  return len == 2 && std::memcmp(proto, "h2", 2) == 0;
}

bool sendHttp2Ping(int fd, SSL* ssl) {
  // Only into an empty send queue: then no earlier write of libcurl's can be
  // pending, and a 17-byte frame goes out in one piece.
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued != 0) return false;
  if (SSL_want_write(ssl)) return false;
  static const unsigned char frame[17] = {
      0, 0, 8,     // length
      6,           // type PING
      0,           // flags
      0, 0, 0, 0,  // stream 0
      'h', 'e', 'a', 'l', 't', 'h', '!', '!',  // opaque data
  };
  return SSL_write(ssl, frame, sizeof frame) == static_cast<int>(sizeof frame);
}

bool Http2HealthCheck::check(int fd, SSL* ssl, TimePoint now) {
  // A read-idle time of zero or less turns the check off.
  if (settings_.readIdle.count() <= 0 || fd < 0 || !negotiatedHttp2(ssl)) {
    fd_ = -1;
    return true;
  }
  auto bytes = socketBytesReceived(fd);
  if (!bytes) return true;
  if (fd != fd_) {
    // A new connection for this transfer (or the first look at it).
    fd_ = fd;
    bytesIn_ = *bytes;
    lastIn_ = now;
    pingSentAt_.reset();
    return true;
  }
  if (*bytes != bytesIn_) {
    bytesIn_ = *bytes;
    lastIn_ = now;
    pingSentAt_.reset();
    return true;
  }
  auto pingTimeout = settings_.pingTimeout.count() > 0 ? settings_.pingTimeout : std::chrono::seconds(15);
  if (pingSentAt_) return now - *pingSentAt_ < pingTimeout;
  if (now - lastIn_ < settings_.readIdle) return true;
  if (!sendHttp2Ping(fd, ssl)) return false;
  pingSentAt_ = now;
  return true;
}

}  // namespace rebalancer::kube

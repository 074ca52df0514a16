// The health check of an HTTP/2 connection while a request runs on it.
//
// libcurl has no such check of its own, so the transfer loop calls check()
// every few hundred milliseconds. It reads the kernel's count of bytes
// received on the connection's socket (TCP_INFO); any increase counts as a
// frame from the peer. After readIdle without one it writes an HTTP/2 PING
// frame into the connection's TLS stream (SSL_write on libcurl's own TLS
// session, only when the kernel send queue is empty, so the frame cannot
// land inside a record libcurl is still writing); the peer's PING ACK, like
// any other bytes, counts as an answer. With no bytes for pingTimeout after
// the PING, check() reports the connection dead: the caller aborts the
// request and throws the connection away. Connections that did not
// negotiate h2 (HTTP/1.1, DISABLE_HTTP2) are not checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "support/environment.h"

typedef struct ssl_st SSL;

namespace rebalancer::kube {

struct Http2HealthSettings {
  std::chrono::seconds readIdle{30};
  std::chrono::seconds pingTimeout{15};

  // HTTP2_READ_IDLE_TIMEOUT_SECONDS / HTTP2_PING_TIMEOUT_SECONDS replace the
  // defaults; a value that is not a whole number logs a warning and keeps
  // the default.
  static Http2HealthSettings fromEnvironment(const Environment& env);
};

// One per transfer, used by the thread that runs it: not thread-safe.
class Http2HealthCheck {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Http2HealthCheck(Http2HealthSettings settings) : settings_(settings) {}

  // fd and ssl: the transfer's connection (-1 / nullptr while there is none).
  // Returns false when the connection is to be dropped.
  bool check(int fd, SSL* ssl, TimePoint now);

 private:
  Http2HealthSettings settings_;
  int fd_ = -1;
  uint64_t bytesIn_ = 0;
  TimePoint lastIn_{};
  std::optional<TimePoint> pingSentAt_;
};

// Whether the TLS session negotiated h2 by ALPN.
bool negotiatedHttp2(SSL* ssl);

// Writes one HTTP/2 PING frame into the TLS stream; false when it cannot be
// written safely and whole.
bool sendHttp2Ping(int fd, SSL* ssl);

}  // namespace rebalancer::kube

#include "kube/http/transfer_watch.h"

#include <fmt/format.h>

#include "kube/http/socket_info.h"
#include "support/duration_text.h"

namespace rebalancer::kube {

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

}  // namespace

TransferWatch::TransferWatch(CURL* easy, const TransferSpec& spec, const TransportSettings& settings,
                             const std::function<int()>& currentSocket, Http2HealthCheck& health)
    : easy_(easy),
      settings_(settings),
      currentSocket_(currentSocket),
      health_(health),
      https_(spec.url.rfind("https://", 0) == 0),
      stallLimit_(spec.watch ? std::chrono::milliseconds(0) : settings.readStallLimit),
      lastByteAt_(SteadyClock::now()) {}  // real time, as runTransfer's checks: libcurl waits on it

std::optional<TransferStop> TransferWatch::check(SteadyClock::time_point now) {
  if (now < nextCheck_) return std::nullopt;
  nextCheck_ = now + kPace;
  if (stallLimit_.count() > 0) {
    // Headers and body both count: only total silence is a stall.
    curl_off_t body = 0;
    long head = 0;
    curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &body);
    curl_easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &head);
    if (body + head != bytesSeen_) {
      bytesSeen_ = body + head;
      lastByteAt_ = now;
    } else if (now - lastByteAt_ >= stallLimit_) {
      // Like a connection that ended early: a GET is worth another try.
      return TransferStop{fmt::format("response stalled: nothing received for {}", durationText(stallLimit_)), true};
    }
  }
  if (!https_) return std::nullopt;
  if (!requestSent_) {
    curl_off_t pretransferUs = 0;
    curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
    requestSent_ = pretransferUs > 0;
  }
  // From the TCP connection being up to the request going out is the TLS
  // handshake (behind a proxy: the tunnel set-up and the handshake).
  // libcurl reports neither moment while it runs, so the socket is asked.
  if (!requestSent_) {
    if (socketEstablished(currentSocket_())) {
      if (!handshakeSince_) handshakeSince_ = now;
      if (now - *handshakeSince_ > kHandshakeTimeout) return TransferStop{"net/http: TLS handshake timeout"};
    }
    return std::nullopt;
  }
  if (settings_.healthCheck && !health_.check(currentSocket_(), ssl(), now)) {
    // Ended early, like a reset: a GET is worth another try.
    return TransferStop{"http2: client connection lost", true};
  }
  return std::nullopt;
}

SSL* TransferWatch::ssl() const {
  struct curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
      tls->backend == CURLSSLBACKEND_OPENSSL) {
    return static_cast<SSL*>(tls->internals);
  }
  return nullptr;
}

}  // namespace rebalancer::kube

// TransferWatch: what the transfer loop checks besides libcurl's own work:
// a read stall, a TLS handshake past its limit, a failed HTTP/2 health
// check. None of them can trip sooner than a tenth of a second after bytes
// last came, so they run at that pace and not on every wake-up of a body
// streaming in.
#pragma once

#include <chrono>
#include <curl/curl.h>
#include <functional>
#include <optional>
#include <string>

#include "kube/http/http2_health.h"
#include "kube/http/transport.h"

namespace rebalancer::kube {

// Why a transfer must stop.
struct TransferStop {
  std::string why;
  // A stall or a failed health check: like a connection that ended early,
  // worth another try for a GET.
  bool connectionLost = false;
};

// One per transfer, on the thread running it. Holds references to its
// arguments: they must outlive it.
class TransferWatch {
 public:
  using SteadyClock = std::chrono::steady_clock;
  static constexpr auto kPace = std::chrono::milliseconds(100);

  TransferWatch(CURL* easy, const TransferSpec& spec, const TransportSettings& settings,
                const std::function<int()>& currentSocket, Http2HealthCheck& health);

  // Why the transfer must stop; nullopt to go on.
  std::optional<TransferStop> check(SteadyClock::time_point now);

 private:
  SSL* ssl() const;

  CURL* easy_;
  const TransportSettings& settings_;
  const std::function<int()>& currentSocket_;
  Http2HealthCheck& health_;
  const bool https_;
  const std::chrono::milliseconds stallLimit_;
  SteadyClock::time_point nextCheck_{};
  curl_off_t bytesSeen_ = 0;
  SteadyClock::time_point lastByteAt_;
  bool requestSent_ = false;
  std::optional<SteadyClock::time_point> handshakeSince_;
};

}  // namespace rebalancer::kube

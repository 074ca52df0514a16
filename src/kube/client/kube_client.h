// KubeClient: the process-wide Kubernetes API client. Sends requests with the
// standard headers and authentication over libcurl (HTTP/1.1 or HTTP/2, TLS,
// proxies, pooled connections), honours the shared client-side rate limit,
// and tries a request again in three cases:
// - a 429/5xx answer that carries a whole-second Retry-After (at most 10
//   times, with the optional backoff of retry_policy.h);
// - a GET (not a watch) whose connection was lost: reset, ended early,
//   stalled, or failed its HTTP/2 health check. It is replayed like a 5xx
//   with a one-second Retry-After, under the same limit. Other methods are
//   not replayed: the server may have acted on them;
// - a 401 answer to a credential from an exec plug-in: the plug-in runs
//   again and the request is sent once more, once per request.
// Which of them applies is decideReplay's (replay_decision.h) to say, from the
// request, how the attempt ended and what came before.
// A sink given to send() is reset before each attempt's body.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kube/config/client_config.h"
#include "kube/http/request.h"
#include "kube/http/transport.h"
#include "support/clock.h"
#include "support/environment.h"
#include "support/error.h"
#include "support/result.h"

namespace rebalancer::kube {

// What a client takes from its surroundings rather than from its
// configuration; tests give their own. What it points to must outlive the
// client.
struct ClientContext {
  // Rate limit, token re-reads, retry sleeps, the exec plug-in's time limit
  // and its credential's expiry.
  Clock* clock = &Clock::real();
  // DISABLE_HTTP2, HTTP2_READ_IDLE_TIMEOUT_SECONDS, HTTP2_PING_TIMEOUT_SECONDS,
  // the proxy variables, KUBE_CLIENT_BACKOFF_BASE/DURATION; the exec plug-in
  // starts with these variables.
  const Environment* env = &Environment::process();
  // A non-watch response that receives nothing for this long fails.
  std::chrono::milliseconds readStallLimit = kDefaultReadStallLimit;
};

// send() is thread-safe: the node watch and the pass share one client. The
// config is copied.
class KubeClient {
 public:
  // Reads and checks everything the configuration names (TLS files, the
  // token file, the proxy) and returns a client ready to send, or the error
  // that says which setting is wrong.
  // invocationName: argv[0]; its last path element names the User-Agent.
  static Result<std::unique_ptr<KubeClient>> create(const ClientConfig& config,
                                                              std::string_view invocationName,
                                                              const ClientContext& context = {});
  virtual ~KubeClient() = default;

  // Sends one request (with the rate limit, watches exempt, and the tries
  // again described above).
  virtual HttpResponse send(const HttpRequest& request, BodySink* sink = nullptr) = 0;
};

}  // namespace rebalancer::kube

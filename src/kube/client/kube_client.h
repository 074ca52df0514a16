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
// A sink given to send() is reset before each attempt's body.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kube/config/client_config.h"
#include "kube/http/request.h"
#include "support/clock.h"
#include "support/error.h"

// send() is thread-safe: the node watch and the pass share one client. The
// clock given to create() must outlive the client; the config is copied.
class KubeClient {
 public:
  // invocationName: argv[0]; its last path element names the User-Agent.
  static std::pair<std::unique_ptr<KubeClient>, Error> create(const ClientConfig& config,
                                                              std::string_view invocationName);
  // The same on the given clock (rate limit, token re-reads, retry sleeps).
  static std::pair<std::unique_ptr<KubeClient>, Error> create(const ClientConfig& config,
                                                              std::string_view invocationName, Clock& clock);
  virtual ~KubeClient() = default;

  // Sends one request (with the rate limit, watches exempt, and the tries
  // again described above).
  virtual HttpResponse send(const HttpRequest& request, BodySink* sink = nullptr) = 0;
};

// KubeClient: the process-wide Kubernetes API client. Sends requests with the
// standard headers and authentication over libcurl (HTTP/1.1 or HTTP/2, TLS,
// proxies, pooled connections), honours the shared client-side rate limit,
// and retries 429/5xx answers that carry Retry-After.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kube/config/client_config.h"
#include "kube/http/request.h"
#include "support/clock.h"
#include "support/error.h"

class KubeClient {
 public:
  // invocationName: argv[0]; its last path element names the User-Agent.
  static std::pair<std::unique_ptr<KubeClient>, Error> create(const ClientConfig& config,
                                                              std::string_view invocationName);
  // The same on the given clock (rate limit, token re-reads, retry sleeps).
  static std::pair<std::unique_ptr<KubeClient>, Error> create(const ClientConfig& config,
                                                              std::string_view invocationName, Clock& clock);
  virtual ~KubeClient() = default;

  // Sends one request (with rate limit and retries as described above).
  virtual HttpResponse send(const HttpRequest& request, BodySink* sink = nullptr) = 0;
};

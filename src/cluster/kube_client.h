// KubeClient: the process-wide Kubernetes API client. Sends requests with the
// standard headers and authentication over libcurl (HTTP/1.1 or HTTP/2, TLS,
// proxies, pooled connections), honours the shared client-side rate limit,
// and retries 429/5xx answers that carry Retry-After.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cluster/client_config.h"
#include "cluster/clock.h"
#include "support/error.h"

// Receives the body of a successful (2xx) response as it arrives.
struct BodySink {
  std::function<void()> reset;                    // called before each attempt's body
  std::function<bool(std::string_view)> write;    // false aborts the transfer
};

struct HttpRequest {
  std::string method = "GET";
  std::string path;   // absolute API path, e.g. "/api/v1/nodes"; appended to the server URL's own path
  std::string query;  // encoded, without '?'; empty for none
  std::string body;   // sent with Content-Type: application/json when not empty
  bool watch = false; // exempt from the rate limit; no retries
  // Polled about once a second while the transfer runs; true aborts it.
  std::function<bool()> cancelled;
};

struct HttpResponse {
  long status = 0;          // 0 when no response arrived
  std::string body;         // the body when no sink took it (non-2xx bodies: at most 1 MiB)
  std::string httpVersion;  // "1.1" or "2"
  Error err;                // transport failure
  bool connectionRefused = false;
  bool aborted = false;     // the sink or `cancelled` stopped it
};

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

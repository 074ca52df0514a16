// The request and response of one call to the API server, as the client
// takes and returns them. The transport below has a pair of its own
// (TransferSpec, TransferResult in transport.h): one attempt, carrying what
// the client adds (the full URL, credentials, client certificate) and what
// only the retry decision needs (a lost or refused connection), which
// callers of the client never see.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace rebalancer::kube {

// Success as the API client counts it, 200 to 206, in one place: the body of
// such an answer goes to the sink; any other answer is an error, and its body
// is kept for the error's text (a 207 body fed to a decoder would be lost).
inline bool isSuccessStatus(long status) { return status >= 200 && status <= 206; }

// Receives the body of a successful response (isSuccessStatus) as it arrives.
struct BodySink {
  std::function<void()> reset;                    // called before each attempt's body
  std::function<bool(std::string_view)> write;    // false aborts the transfer
};

struct HttpRequest {
  std::string method = "GET";
  std::string path;   // absolute API path, e.g. "/api/v1/nodes"; appended to the server URL's own path
  std::string query;  // encoded, without '?'; empty for none
  std::string body;   // sent with Content-Type: application/json when not empty
  // A watch: exempt from the rate limit and never retried on a 429/5xx or a
  // lost connection (its watcher decides what comes next). Like every other
  // request it is sent once more when an exec plug-in's credential gets a
  // 401, with a fresh credential, as nothing of it has been delivered yet.
  bool watch = false;
  // Polled at every wake-up of the transfer (at least every 200 ms); true
  // aborts it.
  std::function<bool()> cancelled;
};

struct HttpResponse {
  long status = 0;          // 0 when no response arrived
  std::string body;         // the body when no sink took it (unsuccessful answers: at most 1 MiB)
  std::string httpVersion;  // "1.1" or "2"
  Error err;                // transport failure
  bool connectionRefused = false;
  bool aborted = false;     // the sink or `cancelled` stopped it
};

}  // namespace rebalancer::kube

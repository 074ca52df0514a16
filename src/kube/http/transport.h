// Transport: one attempt of an HTTP request over libcurl, on a pool of
// connections shared by every thread of the client. It owns the transfer
// loop, so it can enforce what libcurl does not do by itself: the TLS
// handshake time limit, the HTTP/2 health check and cancellation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kube/http/http2_health.h"
#include "kube/http/request.h"
#include "support/mutex.h"

namespace rebalancer::kube {

// A non-watch transfer that receives no byte at all for this long ends with
// an error naming the stall. A request as a whole has no time limit, but a
// server that sends headers and then falls silent would otherwise hold a
// rebalancing pass for ever. Watches are exempt: the HTTP/2 health check and
// the server's own timeout end those.
inline constexpr std::chrono::seconds kDefaultReadStallLimit{120};

struct TransportSettings {
  bool http2 = true;           // offer h2 over TLS (ALPN)
  Http2HealthSettings health;
  bool healthCheck = true;
  std::string proxy;           // libcurl proxy URL, "" for a direct connection
  // Server TLS.
  bool insecure = false;
  std::string caFile;
  std::string caData;          // PEM
  // "name:port:host:port": connect to host while verifying the server as name.
  std::string connectTo;
  std::string userAgent;
  size_t maxIdleConnections = 25;
  // Zero: no limit.
  std::chrono::milliseconds readStallLimit = kDefaultReadStallLimit;
};

// What one attempt needs beyond the fixed settings.
struct TransferSpec {
  std::string method;
  std::string url;         // what goes on the wire
  std::string displayUrl;  // what error texts name (the configured server)
  const std::string* body = nullptr;     // sent when not empty
  std::vector<std::string> headers;      // "Name: value" lines (may hold credentials)
  // Client certificate: files, or in-memory PEM.
  std::string certFile, keyFile;
  std::string certPem, keyPem;
  std::string username, password;        // basic credentials
  BodySink* sink = nullptr;
  std::function<bool()> cancelled;
  bool watch = false;  // no read-stall limit
};

// How one attempt ended: one of these, never two.
enum class TransferEnd {
  Response,           // an answer arrived whole, whatever its status
  ConnectionLost,     // reset, ended early, stalled or failed its health check
  ConnectionRefused,
  TooLarge,           // a successful body past what may be held in memory
  Aborted,            // the sink or `cancelled` stopped it
  Failed,             // any other transport failure
};

struct TransferResult {
  TransferEnd end = TransferEnd::Failed;
  long status = 0;  // Response, and Aborted as far as the answer got; 0 otherwise
  std::string body;
  std::string httpVersion;
  std::optional<std::string> retryAfter;
  Error err;        // set exactly when the end is neither Response nor Aborted, in its final text
};

// perform() is thread-safe: each transfer takes a connection slot of its own
// from the shared pool.
class Transport {
 public:
  explicit Transport(TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  TransferResult perform(const TransferSpec& spec);

 private:
  struct Slot;
  struct Share;

  std::unique_ptr<Slot> takeSlot() EXCLUDES(mu_);
  void returnSlot(std::unique_ptr<Slot> slot) EXCLUDES(mu_);

  const TransportSettings settings_;
  std::unique_ptr<Share> share_;
  mutable Mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_ GUARDED_BY(mu_);
};

// Sets up libcurl once per process.
void ensureCurlInitialized();

}  // namespace rebalancer::kube

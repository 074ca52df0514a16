// FakeApiServer: an in-process Kubernetes API server (core v1 nodes,
// namespaces, pods) for tests and tools. Faithful to the real API where our
// client looks: Status objects, resource versions, list paging, watch streams
// with BOOKMARK and ERROR events, token and client-certificate checks, TLS.
// Records every request and injects faults. Never linked into the product.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_node.h"

namespace fake {

struct RecordedRequest {
  std::chrono::steady_clock::time_point time;
  std::string method;
  std::string path;   // decoded path, e.g. /api/v1/namespaces/a/pods/minio-pod-0
  std::string rawPath;  // as sent on the wire (still percent-encoded)
  std::string query;  // raw query string without '?'
  std::multimap<std::string, std::string> headers;  // header names lower-cased
  std::string body;
  std::string remoteAddr;
};

struct Condition {
  std::string type;
  std::string status;  // "True", "False", "Unknown" or anything
};

// The conditions the server holds for a test's node: Ready alone, with its
// status; none when it has none.
std::vector<Condition> nodeConditions(const testing_support::TestNode& node);

// A fault rule: requests matching method/path (and queryContains) get the
// action instead of the normal answer, `times` times (-1: for ever). Rules
// are tried in the order added; only authenticated requests meet them; the
// Watch* kinds match watch requests only.
struct Fault {
  std::string method;         // "" matches any
  std::string pathPrefix;     // "" matches any (compared with the decoded path)
  std::string queryContains;  // "" matches any
  int times = 1;

  enum class Kind {
    Status,          // answer `code` with a Status body (reason, message), Retry-After if set;
                     // empty reason/message take the real server's texts for the code
    Reset,           // abort the connection with a TCP reset, without an answer
    CloseMidBody,    // send headers and part of the body, then close; on a watch:
                     // the events so far, then close without the final chunk
    Delay,           // wait `delay` (or until releaseDelayed()), then answer normally
    WatchEndEarly,   // watch: end the stream at once, cleanly, with no event
    WatchError410,   // watch: send one ERROR event (410 Expired) and end
    WatchGarbage,    // watch: send a non-JSON line and end
  } kind = Kind::Status;
  int code = 500;
  std::string reason;         // Status reason ("Expired", "Gone", "Timeout"...)
  std::string message;        // Status message
  std::string causeType;      // optional details.causes[0].type (on the wire: "reason")
  std::string causeMessage;   // optional details.causes[0].message
  std::optional<std::string> retryAfter;  // Retry-After header value
  std::chrono::milliseconds delay{0};
};

struct ServerOptions {
  bool tls = false;
  std::string certFile, keyFile;  // server certificate (PEM) when tls
  std::string clientCaFile;       // when set, client certificates signed by it are accepted
  // When any of token, clientCaFile or basicUser is set, a request needs one
  // of the accepted credentials, or it gets a 401 Status.
  std::string token;              // "Authorization: Bearer <token>"
  std::string basicUser, basicPassword;  // "Authorization: Basic ..."
  std::string host = "127.0.0.1";
  int port = 0;                   // 0: any free port
  // Paging: maximum items per page of a list that asks for a limit, whatever
  // the limit (0: honour the limit only). A list without a limit is never paged.
  int64_t maxPageSize = 0;
  // Watch: interval between BOOKMARK events when allowWatchBookmarks (0: none).
  std::chrono::milliseconds bookmarkInterval{0};
  // When set, a ClusterRole manifest: every authenticated request its rules
  // do not allow gets 403 Forbidden, as for the controller's service account.
  std::string clusterRoleFile;
  // Serve nodes, namespaces and pods with the bulk of production objects
  // (node_json.h: ~13 KB per node) instead of the lean bodies tests check
  // byte for byte. For benchmarks and the simulated cluster at scale.
  bool realisticObjects = false;
  // As the API server does, a DELETE of a pod bound to a node leaves it
  // Terminating (deletionTimestamp set, still served; a second DELETE
  // answers 200 and changes nothing) until its node confirms it gone:
  // confirmPodDeletion(). A pod bound to no node goes at once. Off: every
  // pod goes at once.
  bool gracefulPodDeletion = false;
};

class FakeApiServer {
 public:
  explicit FakeApiServer(ServerOptions options = {});
  ~FakeApiServer();  // stops the server, ends open watches

  // Binds and serves on its own threads. False (with a line on stderr) when
  // the TLS files are unusable or the address cannot be bound. After stop(),
  // start() serves the same cluster again on the same port.
  bool start();
  // Ends open watches cleanly, closes every connection, stops listening.
  void stop();
  int port() const;
  std::string url() const;  // http(s)://127.0.0.1:port

  // Cluster state. Every change bumps the resource version and is seen by watches.
  // addNode of an existing name replaces its conditions (a MODIFIED event).
  void addNode(const testing_support::TestNode& node);
  // A node with exactly these conditions, in this order.
  void addNode(const std::string& name, std::vector<Condition> conditions);
  // An existing node takes these facts (a MODIFIED event); no node, no change.
  void setNode(const testing_support::TestNode& node);
  void setNodeConditions(const std::string& name, std::vector<Condition> conditions);
  void touchNode(const std::string& name);  // a MODIFIED event with no other change
  void removeNode(const std::string& name);
  void addNamespace(const std::string& name);
  void addPod(const std::string& ns, const std::string& name, const std::string& nodeName,
              const std::string& creationTimestamp);  // RFC 3339
  void removePod(const std::string& ns, const std::string& name);
  bool hasPod(const std::string& ns, const std::string& name) const;
  // With gracefulPodDeletion: the node's kubelet confirms a Terminating pod
  // gone; the pod is removed and onPodDeleted's hook runs. False when there
  // is no such Terminating pod.
  bool confirmPodDeletion(const std::string& ns, const std::string& name);
  // Called (outside the lock, before the answer is sent) after a pod was
  // deleted through the API (on the connection's thread) or its deletion
  // confirmed (on the caller's).
  void onPodDeleted(std::function<void(const std::string& ns, const std::string& name)> hook);
  std::string resourceVersion() const;  // current, as text
  // Forget watch history older than now: a watch or list from an older
  // resourceVersion then gets 410 Expired.
  void compact();

  // Faults.
  void addFault(Fault fault);
  void clearFaults();
  // Answers held by a Delay fault to the requests recorded so far go on now:
  // a test that holds a request to change the cluster under it releases it
  // once the change is made.
  void releaseDelayed();
  // End every open watch stream now (cleanly).
  void endWatches();
  // Watch streams open now. A watch request is recorded before its stream
  // opens: a test that changes history under a watch waits for this first.
  size_t openWatches() const;
  // Waits (bounded) until at least n watch streams are open: past that, a
  // fault or an end reaches those streams, not a request still on its way.
  bool waitForOpenWatches(size_t n, std::chrono::milliseconds timeout) const;

  // Requests seen so far, oldest first: all of them, refused and faulted ones too.
  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  // Messages of the 403 answers served under clusterRoleFile, oldest first
  // (clearRequests() forgets them too).
  std::vector<std::string> forbidden() const;
  // Waits (bounded) until pred holds over the recorded requests. pred runs
  // without the server's locks held.
  bool waitForRequests(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                       std::chrono::milliseconds timeout) const;
  // Waits (bounded) until every request recorded so far has its answer (a
  // watch: its stream set up): past that, a fault or a change of the cluster
  // reaches none of them.
  bool waitForAnswered(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake

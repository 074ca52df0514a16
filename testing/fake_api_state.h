// The fake cluster's contents: nodes, namespaces and pods under one global
// resource version, a bounded history of node changes (for watches and for
// paged lists at an older version), and the queues of the open node watches.
// Knows nothing of HTTP. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_api_objects.h"

namespace fake::detail {

// The event lines waiting to be sent on one open watch.
struct WatchQueue {
  std::deque<std::string> lines;
  bool ended = false;       // endWatches() or shutdown
  bool overflowed = false;  // the reader fell too far behind; the watch must end
  bool retired = false;     // its end is being written: no longer counted as open
};

class ClusterState {
 public:
  ClusterState();

  // Production-sized objects (see ServerOptions::realisticObjects); set before
  // any object is added.
  void setRealistic(bool realistic);
  bool realistic() const { return realistic_; }

  void addNode(const std::string& name, std::vector<Condition> conditions);
  void setNodeConditions(const std::string& name, std::vector<Condition> conditions);
  void touchNode(const std::string& name);
  void removeNode(const std::string& name);
  void addNamespace(const std::string& name);
  void addPod(const std::string& ns, const std::string& name, const std::string& nodeName,
              const std::string& created);
  // Removes the pod; returns it as last seen, with the deletion's resource version.
  std::optional<PodRecord> removePod(const std::string& ns, const std::string& name);
  // Sets the pod's deletionTimestamp (once; later calls keep the first) and
  // returns it as it now is.
  std::optional<PodRecord> markPodTerminating(const std::string& ns, const std::string& name,
                                              const std::string& deletionTimestamp);

  std::optional<NodeRecord> node(const std::string& name) const;
  std::optional<NamespaceRecord> namespaceNamed(const std::string& name) const;
  std::optional<PodRecord> pod(const std::string& ns, const std::string& name) const;
  std::vector<NamespaceRecord> namespaces() const;
  std::vector<PodRecord> podsIn(const std::string& ns) const;

  int64_t resourceVersion() const;
  // The oldest version still served: lists and watches from before it get 410.
  int64_t oldestResourceVersion() const;
  void compact();
  std::string newUid();

  // The nodes as they were at rv, by name, each with its list item rendered.
  // False when rv is older than the history.
  bool nodesAt(int64_t rv, std::vector<NodeRecord>& out) const;

  // Opens a watch of nodes. fromRv < 0: every current node as ADDED first;
  // otherwise the changes after fromRv. Returns null when fromRv is too old.
  std::shared_ptr<WatchQueue> openWatch(int64_t fromRv, std::vector<std::string>& backlog);
  // Takes a stream off the open count just before its end is written (see
  // openWatches); closeWatch follows once the response is over.
  void retireWatch(const std::shared_ptr<WatchQueue>& q);
  void closeWatch(const std::shared_ptr<WatchQueue>& q);
  // Waits until lines are queued, the watch ended, or `until`; takes the lines.
  void waitWatch(WatchQueue& q, std::chrono::steady_clock::time_point until,
                 std::vector<std::string>& lines, bool& ended, bool& overflowed);
  void endWatches();
  size_t openWatches() const;
  // Waits (bounded) until at least n watch streams are open.
  bool waitOpenWatches(size_t n, std::chrono::milliseconds timeout) const;
  // Ends every watch, now and from now on.
  void shutdown();
  // Accepts watches again after shutdown().
  void reopen();
  // Waits (bounded) until every watch stream has been closed.
  bool waitWatchesClosed(std::chrono::milliseconds timeout);

 private:
  struct NodeChange {
    int64_t rv;
    const char* type;  // ADDED, MODIFIED, DELETED
    NodeRecord node;
    std::optional<NodeRecord> prev;
  };

  int64_t bumpLocked() { return ++rv_; }
  std::string uidLocked();
  void recordLocked(const char* type, const NodeRecord& node, std::optional<NodeRecord> prev);
  void renderLocked(NodeRecord& n) const;
  std::string eventObjectLocked(const NodeRecord& n) const;
  size_t openWatchesLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t rv_;
  int64_t oldest_;
  int nextNodeIndex_ = 1;
  uint64_t uidState_;
  bool shutdown_ = false;
  bool realistic_ = false;
  std::map<std::string, NodeRecord> nodes_;
  std::map<std::string, NamespaceRecord> namespaces_;
  std::map<std::pair<std::string, std::string>, PodRecord> pods_;
  std::deque<NodeChange> history_;
  std::set<std::shared_ptr<WatchQueue>> watches_;
};

}  // namespace fake::detail

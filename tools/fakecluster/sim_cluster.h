// SimCluster: the simulated cluster's own view of its nodes and managed pods,
// kept beside the fake API server it writes to. Every change of a node or of a
// managed pod made by the tool goes through here, so the view and what the API
// serves agree. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "placement.h"
#include "support/error.h"
#include "testing/fake_api_server.h"
#include "support/result.h"

namespace fakecluster {

using rebalancer::Error;

// The name of the pod the controller manages, one per namespace.
inline constexpr const char* kManagedPod = "minio-pod-0";

class SimCluster {
 public:
  explicit SimCluster(fake::FakeApiServer& server) : server_(server) {}

  // Fails when the node exists already.
  Error addNode(const std::string& name, bool ready);
  // Fails for an unknown node.
  Error setReady(const std::string& name, bool ready);
  // A change notification for the node with nothing changed. Fails for an unknown node.
  Error touchNode(const std::string& name);
  // Takes the managed pods off a node (as when its pods are evicted) and
  // returns their namespaces; the API sees no deletion request.
  std::vector<std::string> evict(const std::string& node);
  // Removes a node, its managed pods first (see evict), and returns their
  // namespaces. Fails for an unknown node.
  rebalancer::Result<std::vector<std::string>> removeNode(const std::string& name);

  void addNamespace(const std::string& ns);
  // Creates the managed pod of ns on node, created at the given RFC 3339 time.
  void placePod(const std::string& ns, const std::string& node, const std::string& created);
  // The managed pod of ns went away through the API: forgets it and returns
  // the node it was on (nothing if it was unknown).
  std::optional<std::string> podGone(const std::string& ns);

  bool hasNode(const std::string& name) const;
  // Every node, by name, with its managed pods.
  std::vector<NodeLoad> loads() const;
  // Namespace -> node of every managed pod.
  std::map<std::string, std::string> placement() const;
  size_t namespaceCount() const;
  std::vector<std::string> namespaces() const;

 private:
  std::vector<std::string> evictLocked(const std::string& node);

  fake::FakeApiServer& server_;
  mutable std::mutex mu_;
  std::map<std::string, bool> nodes_;  // name -> Ready
  std::map<std::string, std::string> pods_;  // namespace -> node
  std::set<std::string> namespaces_;
};

}  // namespace fakecluster

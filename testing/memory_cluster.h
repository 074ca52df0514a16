// MemoryCluster: an in-memory cluster behind the pass's narrow interface,
// recording every call, with switches to make calls fail.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kube/api/cluster_api.h"
#include "testing/test_node.h"
#include "support/result.h"

namespace testing_support {

using rebalancer::kube::ApiError;
using rebalancer::kube::ClusterApi;
using rebalancer::kube::PodFacts;

class MemoryCluster : public ClusterApi {
 public:
  // The nodes, in list order.
  std::vector<TestNode> nodes;
  std::vector<std::string> namespaces;
  std::map<std::string, PodFacts> pods;  // namespace -> its managed pod

  bool failNodeList = false;
  bool failNamespaceList = false;
  std::set<std::string> failGet;     // namespaces whose pod GET fails
  std::set<std::string> failDelete;  // namespaces whose pod DELETE fails

  std::vector<std::string> calls;  // "nodes", "namespaces", "get ns", "delete ns"

  // Nodes node-1, node-2...: `ready` Ready ones, then `notReady` others.
  void setReady(int ready, int notReady = 0) { nodes = numberedNodes(ready, notReady); }
  // Nodes node-1, node-2... whose last conditions have these statuses
  // (nullopt: a node without conditions).
  void setLastStatuses(const std::vector<std::optional<std::string>>& statuses) {
    nodes.clear();
    for (const auto& status : statuses) nodes.push_back({"node-" + std::to_string(nodes.size() + 1), status});
  }
  void addPod(const std::string& ns, const std::string& node, int64_t created) {
    namespaces.push_back(ns);
    pods[ns] = PodFacts{node, created};
  }
  std::vector<std::string> deletes() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind("delete ", 0) == 0) out.push_back(c.substr(7));
    return out;
  }

  ApiError listNodes(const NodeVisitor& onNode, const RestartHandler& onRestart) override {
    calls.push_back("nodes");
    if (failNodeList) return ApiError{"connection refused"};
    onRestart();
    for (const TestNode& n : nodes) onNode(nodeFacts(n));
    return {};
  }
  rebalancer::Result<std::vector<std::string>, ApiError> listNamespaces() override {
    calls.push_back("namespaces");
    if (failNamespaceList) return {{}, ApiError{"the server is currently unable to handle the request"}};
    return {namespaces, {}};
  }
  rebalancer::Result<PodFacts, ApiError> getPod(const std::string& ns, const std::string& name) override {
    calls.push_back("get " + ns);
    auto it = pods.find(ns);
    if (failGet.count(ns) || name != "minio-pod-0" || it == pods.end())
      return {{}, ApiError{"pods \"minio-pod-0\" not found", 404}};
    return {it->second, {}};
  }
  ApiError deletePod(const std::string& ns, const std::string& name) override {
    calls.push_back("delete " + ns);
    if (failDelete.count(ns) || name != "minio-pod-0" || !pods.count(ns))
      return ApiError{"pods \"minio-pod-0\" not found", 404};
    pods.erase(ns);
    return {};
  }
};

}  // namespace testing_support

/*
 * Keeps the cluster's nodes, namespaces and pod placement in its own maps and passes the changes
 * on to the API server. One mutex guards the maps and is held across the server call, so that both
 * change in the same order. The Scheduler calls in here while holding its own lock, so code under
 * mu_ must not call back into it.
 */
#include "sim_cluster.h"
#include "support/result.h"

namespace fakecluster {
namespace {

// As a node reports them: the pressure conditions first, Ready last. The
// controller judges a node by its last condition only.
std::vector<fake::Condition> conditionsFor(bool ready) {
  return {{"MemoryPressure", "False"},
          {"DiskPressure", "False"},
          {"PIDPressure", "False"},
          {"Ready", ready ? "True" : "False"}};
}

}  // namespace

Error SimCluster::addNode(const std::string& name, bool ready) {
  std::lock_guard lock(mu_);
  // Refused before anything changes, so a duplicate name keeps the existing node's state.
  if (nodes_.count(name)) return Error("node " + name + " exists already");
  nodes_[name] = ready;
  server_.addNode(name, conditionsFor(ready));
  return {};
}

Error SimCluster::setReady(const std::string& name, bool ready) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(name);
  if (it == nodes_.end()) return Error("no node " + name);
  it->second = ready;
  server_.setNodeConditions(name, conditionsFor(ready));
  return {};
}

Error SimCluster::touchNode(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!nodes_.count(name)) return Error("no node " + name);
  server_.touchNode(name);
  return {};
}

std::vector<std::string> SimCluster::evict(const std::string& node) {
  std::lock_guard lock(mu_);
  return evictLocked(node);
}

// The caller must hold mu_, as evict() and removeNode() do. Returns the namespaces that lost their
// pod, the form Scheduler::recreate() takes.
std::vector<std::string> SimCluster::evictLocked(const std::string& node) {
  std::vector<std::string> gone;
  for (const auto& [ns, n] : pods_)
    if (n == node) gone.push_back(ns);
  // A second loop, since erasing from pods_ while walking it would invalidate the iterator in use.
  for (const auto& ns : gone) {
    pods_.erase(ns);
    server_.removePod(ns, kManagedPod);
  }
  return gone;
}

rebalancer::Result<std::vector<std::string>> SimCluster::removeNode(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!nodes_.count(name)) return {{}, Error("no node " + name)};
  // Pods leave before their node does, so none stays recorded on a node that is no longer there.
  std::vector<std::string> gone = evictLocked(name);
  nodes_.erase(name);
  server_.removeNode(name);
  return {std::move(gone), Error()};
}

void SimCluster::addNamespace(const std::string& ns) {
  std::lock_guard lock(mu_);
  namespaces_.insert(ns);
  server_.addNamespace(ns);
}

void SimCluster::placePod(const std::string& ns, const std::string& node, const std::string& created) {
  std::lock_guard lock(mu_);
  // Keyed by namespace, so placing again replaces the former node and a namespace never has two
  // pods here.
  pods_[ns] = node;
  server_.addPod(ns, kManagedPod, node, created);
}

// Only updates the record and makes no server call: the Scheduler uses it once a pod has been
// deleted through the API. Returns the node the pod was on, or nothing when none was recorded, for
// instance after an eviction.
std::optional<std::string> SimCluster::podGone(const std::string& ns) {
  std::lock_guard lock(mu_);
  auto it = pods_.find(ns);
  if (it == pods_.end()) return std::nullopt;
  // Copied first, because erasing the entry destroys the string.
  std::string node = it->second;
  pods_.erase(it);
  return node;
}

bool SimCluster::hasNode(const std::string& name) const {
  std::lock_guard lock(mu_);
  return nodes_.count(name) > 0;
}

std::vector<NodeLoad> SimCluster::loads() const {
  std::lock_guard lock(mu_);
  std::map<std::string, int> counts;
  for (const auto& [ns, node] : pods_) ++counts[node];
  std::vector<NodeLoad> out;
  // counts[name] yields 0 for a node without pods, so idle nodes are listed too. Rows come in name
  // order, and a pod on an unknown node appears in no row.
  for (const auto& [name, ready] : nodes_) out.push_back({name, ready, counts[name]});
  return out;
}

std::map<std::string, std::string> SimCluster::placement() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can read it without the lock while the cluster moves on.
  return pods_;
}

size_t SimCluster::namespaceCount() const {
  std::lock_guard lock(mu_);
  return namespaces_.size();
}

std::vector<std::string> SimCluster::namespaces() const {
  std::lock_guard lock(mu_);
  return {namespaces_.begin(), namespaces_.end()};
}

}  // namespace fakecluster

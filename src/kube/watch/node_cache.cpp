/*
 * Sorts each reported change into an add, update or delete by whether its name is already cached,
 * and brings the map up to date in the same call.
 */
#include "kube/watch/node_cache.h"

namespace rebalancer::kube {

NodeNotification NodeCache::apply(const NodeChange& change) {
  NodeNotification n;
  auto it = nodes_.find(change.node.name);
  if (change.kind == NodeChange::Kind::Removal) {
    n.kind = NodeNotification::Kind::Delete;
    n.cur = change.node;
    // Removing an unknown node still yields a Delete, carrying the reported state.
    if (it != nodes_.end()) nodes_.erase(it);
    return n;
  }
  n.cur = change.node;
  if (it == nodes_.end()) {
    n.kind = NodeNotification::Kind::Add;
    nodes_.emplace(change.node.name, change.node);
  } else {
    n.kind = NodeNotification::Kind::Update;
    n.old = std::move(it->second);
    it->second = change.node;
  }
  return n;
}

void NodeCache::forEach(const std::function<void(const NodeMeta&)>& fn) const {
  for (const auto& [name, node] : nodes_) fn(node);
}

}  // namespace rebalancer::kube

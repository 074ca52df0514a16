// NodeCache: what the node watch knows of each node (name and resource
// version only), keyed by name. Applying a change yields its notification.
// Not thread-safe: the node watch guards it with its change queue's lock.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "kube/watch/node_change.h"

namespace rebalancer::kube {

class NodeCache {
 public:
  // A change of a cached node is an update (old: the cached node), of an
  // unknown node an add; a removal is a delete. Changes are never compared.
  NodeNotification apply(const NodeChange& change);

  std::optional<NodeMeta> get(const std::string& name) const;
  size_t size() const { return nodes_.size(); }
  // Visits the nodes in name order.
  void forEach(const std::function<void(const NodeMeta&)>& fn) const;

 private:
  std::map<std::string, NodeMeta> nodes_;
};

}  // namespace rebalancer::kube

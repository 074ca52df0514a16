// NodeCache: what the node watch knows of each node (name and resource
// version only), keyed by name. Applying a change yields its notification.
// Not thread-safe: its owner guards it (the node watch: with its change
// queue's lock, GUARDED_BY(changeQueue.mutex())).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "kube/watch/node_change.h"

namespace rebalancer::kube {

class NodeCache {
 public:
  // A change of a cached node is an update (old: the cached node), of an
  // unknown node an add; a removal is a delete. Changes are never compared.
  NodeNotification apply(const NodeChange& change);

  // Visits the nodes in name order.
  void forEach(const std::function<void(const NodeMeta&)>& fn) const;

 private:
  std::map<std::string, NodeMeta> nodes_;
};

}  // namespace rebalancer::kube

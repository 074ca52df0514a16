// The records that flow through the node watch: a change reported by the API
// server (from a watch event or a list), and the notification it becomes once
// applied to the cache.
#pragma once

#include "kube/api/api_types.h"

namespace rebalancer::kube {

struct NodeChange {
  enum class Kind { Change, Removal };
  Kind kind = Kind::Change;
  NodeMeta node;  // the node as reported (a removal: its last known state)
};

struct NodeNotification {
  enum class Kind { Add, Update, Delete };
  Kind kind = Kind::Add;
  NodeMeta old;  // Update only: the cached node before the change
  NodeMeta cur;  // Add/Update: the new node; Delete: the removed one
};

}  // namespace rebalancer::kube

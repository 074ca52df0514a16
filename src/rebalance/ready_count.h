// getCurValidNodeCnt: how many of the cluster's nodes are Ready right now,
// judged by the last entry of each node's status conditions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kube/api/cluster_api.h"

namespace rebalancer::rebalance {

// True when the node counts as Ready.
bool isReady(const kube::NodeFacts& node);

// Lists all nodes afresh and counts the Ready ones; logs "Get nodes info
// error: %v" and returns 0 when the list fails. A null cluster is fatal.
int64_t getCurValidNodeCnt(kube::ClusterApi* cluster);

}  // namespace rebalancer::rebalance

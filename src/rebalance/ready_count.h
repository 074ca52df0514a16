// getCurValidNodeCnt: how many of the cluster's nodes are Ready right now,
// judged by the last entry of each node's status conditions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "kube/api/cluster_api.h"
#include "support/result.h"

namespace rebalancer::rebalance {

// True when the node counts as Ready.
bool isReady(const kube::NodeFacts& node);

// The nodes of one fresh list: how many there are and how many are Ready.
struct NodeCount {
  int64_t ready = 0;
  int64_t all = 0;
};

// Lists all nodes afresh and counts them; the list's error when it fails.
Result<NodeCount, kube::ApiError> countNodes(kube::ClusterApi& cluster);

// The pass's count: logs "Get nodes info error: %v" and returns 0 when the
// list fails. A null cluster is fatal.
int64_t getCurValidNodeCnt(kube::ClusterApi* cluster);

}  // namespace rebalancer::rebalance

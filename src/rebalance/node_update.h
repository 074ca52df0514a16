// nodeUpdate: the rebalancing pass run on every node update notification.
// When the Ready-node count has risen since the previous pass, it takes a
// census of the managed pods (takeCensus) and deletes the newest ones from
// every node that carries more than maxPodCnt of them, down to an even share
// (planPass decides which).
#pragma once

#include <cstdint>

#include "kube/api/cluster_api.h"
#include "rebalance/census.h"

namespace rebalancer::rebalance {

// The process-wide values a pass works on. Passes never overlap (the node
// watch delivers one notification at a time), so none of this is locked.
struct PassContext {
  kube::ClusterApi* cluster = nullptr;  // null: the pass logs "Kube client set is null" and ends the process
  int64_t maxPodCnt = 3;
  int64_t lastValidNodeCnt = 0;  // the Ready count recorded by the previous pass
};

// One pass. The notification's objects are not needed: the pass reads the
// cluster afresh.
void nodeUpdate(PassContext& ctx);

}  // namespace rebalancer::rebalance

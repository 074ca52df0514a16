// nodeUpdate: the rebalancing pass run on every node update notification.
// When the Ready-node count has risen since the previous pass, it takes a
// census of the managed pods and deletes the newest ones from every node
// that carries more than maxPodCnt of them, down to an even share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kube/api/cluster_api.h"

namespace rebalancer::rebalance {

// The one pod name the program ever reads or deletes.
inline constexpr const char* kManagedPodName = "minio-pod-0";

// One managed pod found by the census.
struct PodInfo {
  std::string Namespace;
  int64_t CreationTime = 0;  // seconds since the Unix epoch
};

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

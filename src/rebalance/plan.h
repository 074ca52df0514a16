// planPass: what a pass that sees a rise in the Ready count deletes, decided
// from the count and the census alone. The pass acts on it; the preview
// prints it. Nothing here reads the cluster or logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kube/api/api_types.h"

namespace rebalancer::rebalance {

// The managed pods of one node and which of them go.
struct NodePlan {
  std::string nodeName;              // "" for the pods bound to no node
  std::vector<kube::PodFacts> pods;  // newest first, equal times by namespace name
  bool aboveMax = false;             // more pods than maxPodCnt: trimmed to the share
  int64_t deleteCount = 0;           // the first deleteCount of pods are deleted
};

struct Plan {
  int64_t readyCount = 0;
  int64_t maxPodCnt = 0;
  int64_t podCount = 0;         // the census's pods
  int64_t podCntPerNode = 0;    // the even share: podCount / readyCount, rounded up
  std::vector<NodePlan> nodes;  // by node name
  int64_t deleteCount = 0;      // over all nodes
};

// readyCount must be above zero (a pass with no Ready node deletes nothing
// and never gets here). A node with more than maxPodCnt pods loses its
// newest ones down to the share; a node within maxPodCnt, or already within
// the share, keeps them all.
Plan planPass(int64_t readyCount, int64_t maxPodCnt, std::vector<kube::PodFacts> census);

}  // namespace rebalancer::rebalance

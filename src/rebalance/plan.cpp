/*
 * Works out a pass's deletions from its arguments alone: the even share first, then the pods
 * grouped by node, then each group sorted and trimmed.
 */
#include "rebalance/plan.h"

#include <algorithm>
#include <map>

namespace rebalancer::rebalance {

namespace {

// Newest first. Equal creation times are ordered by namespace name so that a
// pass is reproducible.
bool newerFirst(const kube::PodFacts& a, const kube::PodFacts& b) {
  if (a.creationTime != b.creationTime) return a.creationTime > b.creationTime;
  return a.namespaceName < b.namespaceName;
}

}  // namespace

Plan planPass(int64_t readyCount, int64_t maxPodCnt, std::vector<kube::PodFacts> census) {
  Plan plan;
  plan.readyCount = readyCount;
  plan.maxPodCnt = maxPodCnt;
  plan.podCount = static_cast<int64_t>(census.size());
  // Rounds up without floating point: 7 pods over 3 nodes give 2 + 1 = 3, 6 pods give 2.
  plan.podCntPerNode = plan.podCount / readyCount + (plan.podCount % readyCount > 0 ? 1 : 0);

  // The map's order puts the "" group of unbound pods first.
  std::map<std::string, std::vector<kube::PodFacts>> podsByNode;
  for (kube::PodFacts& pod : census) podsByNode[pod.nodeName].push_back(std::move(pod));

  for (auto& [nodeName, pods] : podsByNode) {
    NodePlan node{nodeName, std::move(pods)};
    std::sort(node.pods.begin(), node.pods.end(), newerFirst);
    const int64_t curPodCnt = static_cast<int64_t>(node.pods.size());
    node.aboveMax = curPodCnt > maxPodCnt;
    // The share can exceed maxPodCnt and make the difference negative; max turns that into no
    // deletion.
    if (node.aboveMax) node.deleteCount = std::max<int64_t>(0, curPodCnt - plan.podCntPerNode);
    plan.deleteCount += node.deleteCount;
    plan.nodes.push_back(std::move(node));
  }
  return plan;
}

}  // namespace rebalancer::rebalance

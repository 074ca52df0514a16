#include "rebalance/ready_count.h"

#include "support/log.h"

namespace rebalancer::rebalance {

bool isReady(const kube::NodeFacts& node) {
  // Only the last condition's status is looked at, compared byte for byte;
  // its type is not. A node with no conditions has no last entry and so is
  // not Ready: nothing says it can take pods.
  return node.lastConditionStatus && *node.lastConditionStatus == "True";
}

int64_t getCurValidNodeCnt(kube::ClusterApi* cluster) {
  if (cluster == nullptr) logger::fatal("Kube client set is null");

  int64_t cnt = 0;
  kube::ApiError err = cluster->listNodes(
      [&cnt](const kube::NodeFacts& node) {
        if (isReady(node)) ++cnt;
      },
      // A retried list, or a repeated items member, is delivered again from its start.
      [&cnt] { cnt = 0; });
  if (err) {
    logger::errorf("Get nodes info error: {}", err.message);
    return 0;
  }
  return cnt;
}

}  // namespace rebalancer::rebalance

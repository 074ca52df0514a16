#include "rebalance/ready_count.h"

#include "support/log.h"
#include "support/result.h"

namespace rebalancer::rebalance {

bool isReady(const kube::NodeFacts& node) {
  // Only the last condition's status is looked at, compared byte for byte;
  // its type is not. A node with no conditions has no last entry and so is
  // not Ready: nothing says it can take pods.
  return node.lastConditionStatus && *node.lastConditionStatus == "True";
}

Result<NodeCount, kube::ApiError> countNodes(kube::ClusterApi& cluster) {
  NodeCount count;
  kube::ApiError err = cluster.listNodes(
      [&count](const kube::NodeFacts& node) {
        ++count.all;
        if (isReady(node)) ++count.ready;
      },
      // A retried list, or a repeated items member, is delivered again from its start.
      [&count] { count = NodeCount{}; });
  if (err) return {NodeCount{}, std::move(err)};
  return {count, kube::ApiError{}};
}

int64_t getCurValidNodeCnt(kube::ClusterApi* cluster) {
  if (cluster == nullptr) logger::fatal("Kube client set is null");

  auto [count, err] = countNodes(*cluster);
  if (err) {
    logger::errorf("Get nodes info error: {}", err.message);
    return 0;
  }
  return count.ready;
}

}  // namespace rebalancer::rebalance

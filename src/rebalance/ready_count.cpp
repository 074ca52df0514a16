#include "rebalance/ready_count.h"

#include "support/log.h"

namespace rebalancer::rebalance {

bool isReadyStatus(std::optional<std::string_view> lastConditionStatus) {
  // Only the last condition's status is looked at, compared byte for byte;
  // its type is not. A node with no conditions has no last entry and so is
  // not Ready: nothing says it can take pods.
  return lastConditionStatus && *lastConditionStatus == "True";
}

int64_t getCurValidNodeCnt(kube::ClusterApi* cluster) {
  if (cluster == nullptr) logger::fatal("Kube client set is null");

  int64_t cnt = 0;
  kube::ApiError err = cluster->listNodes(
      [&cnt](std::optional<std::string_view> lastStatus) {
        if (isReadyStatus(lastStatus)) ++cnt;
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

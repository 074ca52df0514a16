#include "rebalance/node_update.h"

#include "rebalance/plan.h"
#include "rebalance/ready_count.h"
#include "support/log.h"

namespace rebalancer::rebalance {

namespace {

// Deletes what the plan says, node by node, newest first.
void act(PassContext& ctx, const Plan& plan) {
  for (const NodePlan& node : plan.nodes) {
    const auto curPodCnt = static_cast<int64_t>(node.pods.size());
    for (int64_t i = 0; i < node.deleteCount; ++i) {
      const kube::PodFacts& pod = node.pods[static_cast<size_t>(i)];
      logger::infof("curPodCnt:{} podCntPerNode:{}", curPodCnt, plan.podCntPerNode);
      logger::infof("Delete ns:{} pod {} time:{}", pod.namespaceName, kManagedPodName, pod.creationTime);
      kube::ApiError err = ctx.cluster->deletePod(pod.namespaceName, kManagedPodName);
      if (err) {
        logger::errorf("Delete ns:{} pod {} error: {}", pod.namespaceName, kManagedPodName, err.message);
      }
    }
  }
}

}  // namespace

void nodeUpdate(PassContext& ctx) {
  const int64_t curValidNodeCnt = getCurValidNodeCnt(ctx.cluster);
  if (curValidNodeCnt == 0) {
    logger::errorf("Valid nodes count is zero");
    return;
  }
  if (ctx.lastValidNodeCnt >= curValidNodeCnt) {
    // A fall is recorded so that a later recovery counts as a rise.
    ctx.lastValidNodeCnt = curValidNodeCnt;
    return;
  }

  auto [census, listErr] = takeCensus(*ctx.cluster);
  if (listErr) {
    // lastValidNodeCnt stays, so the next notification tries again.
    logger::errorf("Get namespace list error: {}", listErr.message);
    return;
  }

  act(ctx, planPass(curValidNodeCnt, ctx.maxPodCnt, std::move(census.pods)));
  ctx.lastValidNodeCnt = curValidNodeCnt;
}

}  // namespace rebalancer::rebalance

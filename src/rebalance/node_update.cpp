#include "rebalance/node_update.h"

#include <algorithm>

#include "rebalance/ready_count.h"
#include "support/log.h"

namespace rebalancer::rebalance {

namespace {

// Newest first. Equal creation times are ordered by namespace name so that a
// pass is reproducible.
bool newerFirst(const PodInfo& a, const PodInfo& b) {
  if (a.CreationTime != b.CreationTime) return a.CreationTime > b.CreationTime;
  return a.Namespace < b.Namespace;
}

// Deletes the newest pods of one node down to podCntPerNode.
void trimNode(PassContext& ctx, std::vector<PodInfo>& pods, int64_t podCntPerNode) {
  const int64_t curPodCnt = static_cast<int64_t>(pods.size());
  if (curPodCnt <= ctx.maxPodCnt) return;

  std::sort(pods.begin(), pods.end(), newerFirst);
  for (int64_t i = 0; i < curPodCnt - podCntPerNode; ++i) {
    const PodInfo& pod = pods[static_cast<size_t>(i)];
    logger::infof("curPodCnt:{} podCntPerNode:{}", curPodCnt, podCntPerNode);
    logger::infof("Delete ns:{} pod {} time:{}", pod.Namespace, kManagedPodName, pod.CreationTime);
    kube::ApiError err = ctx.cluster->deletePod(pod.Namespace, kManagedPodName);
    if (err) {
      logger::errorf("Delete ns:{} pod {} error: {}", pod.Namespace, kManagedPodName, err.message);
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

  auto [namespaces, listErr] = ctx.cluster->listNamespaces();
  if (listErr) {
    // lastValidNodeCnt stays, so the next notification tries again.
    logger::errorf("Get namespace list error: {}", listErr.message);
    return;
  }

  // Census: at most one managed pod per namespace, grouped by the node it is
  // bound to ("" for pods not yet bound). A pod that cannot be read is skipped.
  std::map<std::string, std::vector<PodInfo>> podsByNode;
  int64_t total = 0;
  for (const std::string& ns : namespaces) {
    auto [pod, getErr] = ctx.cluster->getPod(ns, kManagedPodName);
    if (getErr) continue;
    podsByNode[pod.nodeName].push_back(PodInfo{ns, pod.creationTime});
    ++total;
  }

  const int64_t podCntPerNode = total / curValidNodeCnt + (total % curValidNodeCnt > 0 ? 1 : 0);
  for (auto& [nodeName, pods] : podsByNode) trimNode(ctx, pods, podCntPerNode);

  ctx.lastValidNodeCnt = curValidNodeCnt;
}

}  // namespace rebalancer::rebalance

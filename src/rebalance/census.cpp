/*
 * Builds the census with one namespace list and then one pod read per namespace; a failed list
 * returns an empty census with the error.
 */
#include "rebalance/census.h"
#include "support/result.h"

namespace rebalancer::rebalance {

Result<Census, kube::ApiError> takeCensus(kube::ClusterApi& cluster) {
  auto [namespaces, listErr] = cluster.listNamespaces();
  if (listErr) return {Census{}, std::move(listErr)};

  Census census;
  for (const std::string& ns : namespaces) {
    auto [pod, getErr] = cluster.getPod(ns, kManagedPodName);
    if (getErr) {
      // 404 just means that the namespace has no such pod.
      if (getErr.code != 404) census.unreadable.push_back({ns, std::move(getErr)});
      continue;
    }
    pod.namespaceName = ns;
    census.pods.push_back(std::move(pod));
  }
  return {std::move(census), kube::ApiError{}};
}

}  // namespace rebalancer::rebalance

// takeCensus: the managed pods of the cluster as the pass counts them, read
// afresh: the namespaces are listed and minio-pod-0 is read in each.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kube/api/cluster_api.h"
#include "support/result.h"

namespace rebalancer::rebalance {

// The one pod name the program ever reads or deletes.
inline constexpr const char* kManagedPodName = "minio-pod-0";

struct Census {
  // At most one per namespace, in the namespace list's order, namespaceName set.
  std::vector<kube::PodFacts> pods;
  // Namespaces whose pod could not be read for another reason than its
  // absence (404). The pass skips them like absent pods; the preview says so.
  struct Unreadable {
    std::string namespaceName;
    kube::ApiError err;
  };
  std::vector<Unreadable> unreadable;
};

// Fails only when the namespace list fails; a pod that cannot be read is
// left out of the census.
Result<Census, kube::ApiError> takeCensus(kube::ClusterApi& cluster);

}  // namespace rebalancer::rebalance

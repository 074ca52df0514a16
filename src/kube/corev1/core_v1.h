// CoreV1: the program's operations on the core v1 API over KubeClient. List
// and get answers are decoded as they arrive, keeping only the fields
// callers need, so no answer is ever held whole.
#pragma once

#include "kube/api/cluster_api.h"
#include "kube/client/kube_client.h"
#include "support/result.h"

namespace rebalancer::kube {

// Thread-safe as the client is (the watch and the pass use it at once). The
// client must outlive it.
class CoreV1 : public ClusterApi, public NodeSource {
 public:
  explicit CoreV1(KubeClient& client) : client_(client) {}

  ApiError listNodes(const NodeVisitor& onNode, const RestartHandler& onRestart) override;
  Result<std::vector<std::string>, ApiError> listNamespaces() override;
  Result<PodFacts, ApiError> getPod(const std::string& ns, const std::string& name) override;
  ApiError deletePod(const std::string& ns, const std::string& name) override;

  Result<NodeListPage, ApiError> listNodesPage(const NodeListOptions& options) override;
  ApiError watchNodes(const NodeWatchOptions& options,
                      const std::function<bool(const WatchEvent&)>& onEvent,
                      const std::function<bool()>& cancelled) override;

 private:
  KubeClient& client_;
};

}  // namespace rebalancer::kube

// The narrow interfaces through which the rest of the program reaches the
// cluster: ClusterApi for the rebalancing pass, NodeSource for the node
// watch. CoreV1 implements both over KubeClient; tests use in-memory fakes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/api/api_types.h"
#include "support/result.h"

namespace rebalancer::kube {

class ClusterApi {
 public:
  virtual ~ClusterApi() = default;

  // GET /api/v1/nodes. Calls onNode once per node, in list order, with the
  // node's decoded fields, while the list arrives; the record is valid
  // during the call only. A retried request delivers the list again from
  // its start: onRestart is called before each delivery (so at least once,
  // and before any node), and the nodes reported before it no longer count.
  // It may also come in the middle of an answer that repeats its items
  // member: only the last list counts.
  using NodeVisitor = std::function<void(const NodeFacts& node)>;
  using RestartHandler = std::function<void()>;
  virtual ApiError listNodes(const NodeVisitor& onNode, const RestartHandler& onRestart) = 0;

  // GET /api/v1/namespaces: the names, in list order.
  virtual Result<std::vector<std::string>, ApiError> listNamespaces() = 0;

  // GET /api/v1/namespaces/{ns}/pods/{name}.
  virtual Result<PodFacts, ApiError> getPod(const std::string& ns, const std::string& name) = 0;

  // DELETE /api/v1/namespaces/{ns}/pods/{name}.
  virtual ApiError deletePod(const std::string& ns, const std::string& name) = 0;
};

class NodeSource {
 public:
  virtual ~NodeSource() = default;

  // One page of GET /api/v1/nodes with the given query.
  virtual Result<NodeListPage, ApiError> listNodesPage(const NodeListOptions& options) = 0;

  // GET /api/v1/nodes?watch=true...; calls onEvent for each event until the
  // server ends the stream (returns no error), the stream fails (returns the
  // error), or onEvent returns false / cancelled() turns true (returns no error).
  virtual ApiError watchNodes(const NodeWatchOptions& options,
                              const std::function<bool(const WatchEvent&)>& onEvent,
                              const std::function<bool()>& cancelled) = 0;
};

}  // namespace rebalancer::kube

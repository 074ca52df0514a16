// The preview's text: the Ready count, the share, and per node which managed
// pods a start would delete and which it would keep, from the pass's own plan.
#pragma once

#include <string>

#include "rebalance/plan.h"
#include "rebalance/ready_count.h"

namespace rebalancer::preview {

// A cluster with Ready nodes: the plan of the first pass.
std::string renderPlan(const rebalance::NodeCount& nodes, const rebalance::Plan& plan);

// A cluster without one: the first pass would log an error and stop there.
std::string renderNoReadyNode(const rebalance::NodeCount& nodes);

}  // namespace rebalancer::preview

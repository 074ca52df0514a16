// Tests, tools and benchmarks name the product's types and functions
// without their namespaces: the product keeps its own names out of the
// global namespace, and code that only exercises it brings them in here,
// in one place.
#pragma once

namespace rebalancer::kube {}
namespace rebalancer::rebalance {}

using namespace rebalancer;
using namespace rebalancer::kube;
using namespace rebalancer::rebalance;

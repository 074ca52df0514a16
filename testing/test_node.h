// TestNode: a Node as tests describe it. The in-memory cluster hands it to
// the pass as NodeFacts (nodeFacts below) and the fake API server serves it
// with the conditions it implies (fake::nodeConditions), so a field of a
// node for the pass is one member here and a line in each of the two.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kube/api/api_types.h"

namespace testing_support {

using rebalancer::kube::NodeFacts;

struct TestNode {
  std::string name;
  // The status of its last condition, Ready ("True", "False", "Unknown" or
  // anything); nullopt: a node without conditions.
  std::optional<std::string> lastConditionStatus = "True";
};

inline NodeFacts nodeFacts(const TestNode& node) {
  return {.name = node.name, .lastConditionStatus = node.lastConditionStatus};
}

// node-1, node-2...: `ready` Ready ones, then `notReady` others.
inline std::vector<TestNode> numberedNodes(int ready, int notReady = 0) {
  std::vector<TestNode> out;
  for (int i = 0; i < ready + notReady; ++i)
    out.push_back({"node-" + std::to_string(i + 1), i < ready ? "True" : "False"});
  return out;
}

}  // namespace testing_support

// The placement rules of the simulated cluster (where a re-created managed
// pod goes, what an even share is, which nodes the controller would still
// trim) and the placement as shown to people.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fakecluster {

// One node and the number of managed pods bound to it.
struct NodeLoad {
  std::string name;
  bool ready = false;
  int pods = 0;
};

// The Ready node with the fewest managed pods, ties broken by name; nothing
// when no node is Ready. A NotReady node is never chosen.
std::optional<std::string> pickNode(const std::vector<NodeLoad>& nodes);

int readyCount(const std::vector<NodeLoad>& nodes);
int podCount(const std::vector<NodeLoad>& nodes);

// All managed pods over the Ready nodes, rounded up; 0 with no Ready node.
int evenShare(const std::vector<NodeLoad>& nodes);

// A node a pass of the controller would trim, and by how many pods.
struct Excess {
  std::string node;
  int pods = 0;
  int extra = 0;
};

// The nodes carrying more than maxPodCnt managed pods and more than the even
// share: what a pass with a risen Ready count would delete from. Empty once
// the cluster has settled.
std::vector<Excess> excessNodes(const std::vector<NodeLoad>& nodes, long long maxPodCnt);

// Rows like "  node-1   Ready        6  ######", each ending in a newline,
// under a header row; every row starts with `indent`.
std::string formatPlacement(const std::vector<NodeLoad>& nodes, const std::string& indent = "  ");

// "node-1 6, node-2 3, node-3 3, node-4 0"
std::string countsText(const std::vector<NodeLoad>& nodes);

}  // namespace fakecluster

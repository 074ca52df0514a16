// The placement shown to people: one row per node with its state, its number
// of managed pods and a bar of that length.
#pragma once

#include <string>
#include <vector>

#include "placement.h"

namespace fakecluster {

// Rows like "  node-1   Ready        6  ######", each ending in a newline,
// under a header row; every row starts with `indent`.
std::string formatPlacement(const std::vector<NodeLoad>& nodes, const std::string& indent = "  ");

// "node-1 6, node-2 3, node-3 3, node-4 0"
std::string countsText(const std::vector<NodeLoad>& nodes);

}  // namespace fakecluster

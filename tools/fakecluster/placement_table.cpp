/*
 * Renders node loads as an aligned table with bars, or as a single line of counts. Both functions
 * only read the list and keep its order.
 */
#include "placement_table.h"

#include <algorithm>
#include <fmt/format.h>

namespace fakecluster {
namespace {

// Longer bars are cut, so that a big cluster still fits a terminal line.
constexpr int kMaxBar = 40;

}  // namespace

std::string formatPlacement(const std::vector<NodeLoad>& nodes, const std::string& indent) {
  // Starts at the length of the header "node", so short names still line up under it.
  size_t width = 4;
  for (const auto& n : nodes) width = std::max(width, n.name.size());
  std::string out = fmt::format("{}{:<{}}  {:<8}  {:>4}\n", indent, "node", width, "state", "pods");
  for (const auto& n : nodes) {
    std::string bar(static_cast<size_t>(std::clamp(n.pods, 0, kMaxBar)), '#');
    // 41 pods show as 40 marks and "...", while the number column stays exact.
    if (n.pods > kMaxBar) bar += "...";
    std::string row = fmt::format("{}{:<{}}  {:<8}  {:>4}  {}", indent, n.name, width,
                                  n.ready ? "Ready" : "NotReady", n.pods, bar);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += row + "\n";
  }
  return out;
}

std::string countsText(const std::vector<NodeLoad>& nodes) {
  std::string out;
  // The separator depends on out being empty, so the first entry gets none.
  for (const auto& n : nodes) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n.name, n.pods);
  return out;
}

}  // namespace fakecluster

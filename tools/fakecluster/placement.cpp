/*
 * Works out from a list of node loads where the next pod goes, what an even share is and which
 * nodes exceed it, and renders such a list as text. The functions keep no state: each result
 * depends on the arguments alone. The surplus rests on the even share, which in turn rests on the
 * Ready and pod counts.
 */
#include "placement.h"

#include <algorithm>
#include <fmt/format.h>

namespace fakecluster {

std::optional<std::string> pickNode(const std::vector<NodeLoad>& nodes) {
  const NodeLoad* best = nullptr;
  for (const auto& n : nodes) {
    if (!n.ready) continue;
    // Names compare as strings, so at equal counts "node-10" wins over "node-2".
    if (!best || n.pods < best->pods || (n.pods == best->pods && n.name < best->name)) best = &n;
  }
  if (!best) return std::nullopt;
  return best->name;
}

int readyCount(const std::vector<NodeLoad>& nodes) {
  int n = 0;
  for (const auto& node : nodes) n += node.ready ? 1 : 0;
  return n;
}

int podCount(const std::vector<NodeLoad>& nodes) {
  int n = 0;
  // Pods on NotReady nodes count too, so the even share covers them as well.
  for (const auto& node : nodes) n += node.pods;
  return n;
}

int evenShare(const std::vector<NodeLoad>& nodes) {
  const int ready = readyCount(nodes);
  if (ready == 0) return 0;
  const int pods = podCount(nodes);
  // Rounds up: 12 pods on 4 Ready nodes give 3, 13 give 3 + 1 = 4.
  return pods / ready + (pods % ready > 0 ? 1 : 0);
}

std::vector<Excess> excessNodes(const std::vector<NodeLoad>& nodes, long long maxPodCnt) {
  std::vector<Excess> out;
  if (readyCount(nodes) == 0) return out;  // the controller acts on no pass without a Ready node
  const int share = evenShare(nodes);
  for (const auto& n : nodes) {
    // The surplus is measured from the share, not from maxPodCnt: with 6, 3, 3, 0 on four Ready
    // nodes and a maxPodCnt of 4, the share is 3 and only the first node is listed, with 3 extra.
    if (n.pods > maxPodCnt && n.pods > share) out.push_back({n.name, n.pods, n.pods - share});
  }
  return out;
}

namespace {

// Longer bars are cut, so that a big cluster still fits a terminal line.
constexpr int kMaxBar = 40;

}  // namespace

std::string formatPlacement(const std::vector<NodeLoad>& nodes, const std::string& indent) {
  size_t width = 4;
  for (const auto& n : nodes) width = std::max(width, n.name.size());
  std::string out = fmt::format("{}{:<{}}  {:<8}  {:>4}\n", indent, "node", width, "state", "pods");
  for (const auto& n : nodes) {
    // The clamp also keeps a negative count from turning into a huge size_t.
    std::string bar(static_cast<size_t>(std::clamp(n.pods, 0, kMaxBar)), '#');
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
  for (const auto& n : nodes) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n.name, n.pods);
  return out;
}

}  // namespace fakecluster

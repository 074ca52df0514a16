/*
 * Turns a node count and a finished plan into the preview's text. It only formats: which pods go
 * was settled by planPass, and the order of nodes and pods is taken as it stands. Both renderings
 * open with the same Ready line and close with a "to delete" line. Nothing is written out here;
 * the caller gets a string.
 */
#include "preview/preview_report.h"

#include <ctime>

#include <fmt/format.h>

#include "rebalance/census.h"

namespace rebalancer::preview {

namespace {

std::string utcTime(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fails when the year does not fit in an int; the pod's line then shows ? and still
  // carries the raw seconds.
  if (gmtime_r(&t, &tm) == nullptr) return "?";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char* plural(int64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

std::string readyLine(const rebalance::NodeCount& nodes) {
  return fmt::format("Ready nodes: {} of {}\n", nodes.ready, nodes.all);
}

// Why a node keeps or loses what it does.
std::string nodeVerdict(const rebalance::NodePlan& node, const rebalance::Plan& plan) {
  if (!node.aboveMax) return fmt::format("not more than -max-pod-cnt={}: kept", plan.maxPodCnt);
  // Above the maximum yet nothing to trim: 10 pods over 2 Ready nodes give a share of 5, so a node
  // with 5 pods keeps them all even at -max-pod-cnt=3.
  if (node.deleteCount == 0) {
    return fmt::format("more than -max-pod-cnt={}, but not more than the share of {}: kept", plan.maxPodCnt,
                       plan.podCntPerNode);
  }
  return fmt::format("more than -max-pod-cnt={}: trimmed to the share of {}", plan.maxPodCnt, plan.podCntPerNode);
}

}  // namespace

std::string renderNoReadyNode(const rebalance::NodeCount& nodes) {
  return readyLine(nodes) +
         "No Ready node: a start would log \"Valid nodes count is zero\" and delete nothing until one is Ready.\n"
         "0 to delete\n";
}

std::string renderPlan(const rebalance::NodeCount& nodes, const rebalance::Plan& plan) {
  std::string out = readyLine(nodes);
  out += fmt::format("Managed pods ({}): {}\n", rebalance::kManagedPodName, plan.podCount);
  out += fmt::format("Share: {} per node ({} {} over {} Ready {}, rounded up)\n", plan.podCntPerNode, plan.podCount,
                     plural(plan.podCount, "pod", "pods"), plan.readyCount,
                     plural(plan.readyCount, "node", "nodes"));
  out += fmt::format("A start trims every node with more than -max-pod-cnt={} pods to the share, newest first.\n",
                     plan.maxPodCnt);
  for (const rebalance::NodePlan& node : plan.nodes) {
    const std::string name = node.nodeName.empty() ? "no node" : node.nodeName;
    const auto count = static_cast<int64_t>(node.pods.size());
    out += fmt::format("\n{}: {} {}, {}\n", node.nodeName.empty() ? "(no node)" : name, count,
                       plural(count, "pod", "pods"), nodeVerdict(node, plan));
    for (size_t i = 0; i < node.pods.size(); ++i) {
      const kube::PodFacts& pod = node.pods[i];
      // The pods to delete are the first deleteCount entries: with 5 pods and a deleteCount of 2,
      // indexes 0 and 1 go.
      const bool deleted = static_cast<int64_t>(i) < node.deleteCount;
      // "keep" is padded to the 12 characters of "would delete" so that the columns line up.
      out += fmt::format("  {} {}/{} on {} (created {}, time:{})\n", deleted ? "would delete" : "keep        ",
                         pod.namespaceName, rebalance::kManagedPodName, name, utcTime(pod.creationTime),
                         pod.creationTime);
    }
  }
  out += fmt::format("\n{} to delete\n", plan.deleteCount);
  return out;
}

}  // namespace rebalancer::preview

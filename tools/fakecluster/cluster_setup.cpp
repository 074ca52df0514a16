#include "cluster_setup.h"

#include <fmt/format.h>

#include "timestamp.h"

namespace fakecluster {

void seedDemoCluster(SimCluster& cluster, std::chrono::system_clock::time_point now) {
  for (const char* node : {"node-1", "node-2", "node-3"}) cluster.addNode(node, true);
  cluster.addNode("node-4", false);

  constexpr int kTenants = 12;
  // Spread creation times, so that "the newest pods of a node" means something.
  for (int i = 1; i <= kTenants; ++i) {
    const std::string ns = fmt::format("tenant-{:02}", i);
    const char* node = i <= 6 ? "node-1" : i <= 9 ? "node-2" : "node-3";
    const auto created = now - std::chrono::minutes(10 * (kTenants + 1 - i));
    cluster.addNamespace(ns);
    cluster.placePod(ns, node, utcTimestamp(created));
  }
  cluster.addNamespace("kube-system");
}

}  // namespace fakecluster

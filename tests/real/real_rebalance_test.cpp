// The built binary against a real control plane, as in production: twelve
// StatefulSets of one replica (each pod named minio-pod-0), placed 6/3/3 on
// three Ready kwok nodes while node-4 is NotReady. The controller trims
// node-1; the StatefulSet controller re-creates each deleted pod and the
// scheduler places it; node-4 turns Ready, the controller trims again, and
// the cluster settles at 3/3/3/3 with no further deletions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/real/real_cluster.h"
#include "testing/log_lines.h"
#include "testing/subprocess.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::RunOptions;

constexpr int kNamespaces = 12;

std::string ns(int i) { return "ns-" + std::to_string(i); }

std::string statefulSet(const std::string& name) {
  return "apiVersion: v1\nkind: Namespace\nmetadata: {name: " + name + "}\n---\n"
         "apiVersion: apps/v1\nkind: StatefulSet\n"
         "metadata: {name: minio-pod, namespace: " + name + "}\n"
         "spec:\n"
         "  replicas: 1\n"
         "  serviceName: minio\n"
         "  selector: {matchLabels: {app: minio}}\n"
         "  template:\n"
         "    metadata: {labels: {app: minio}}\n"
         "    spec:\n"
         "      containers:\n"
         "      - name: minio\n"
         "        image: registry.example/minio:test\n"
         "        resources: {requests: {cpu: \"1\", memory: 4Gi}}\n";
}

struct Pod {
  std::string node, created, phase;
  bool terminating = false;
};

// minio-pod-0 of every namespace that has one, by namespace.
std::map<std::string, Pod> managedPods(const real::Cluster& c) {
  auto r = c.kubectl({"get", "pods", "-A", "--field-selector", "metadata.name=minio-pod-0", "-o",
                      "jsonpath={range .items[*]}{.metadata.namespace} {.metadata.creationTimestamp} "
                      "{.status.phase} {.metadata.deletionTimestamp}|{.spec.nodeName}{\"\\n\"}{end}"});
  std::map<std::string, Pod> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto bar = line.find('|');
    if (bar == std::string::npos) continue;
    std::istringstream f(line.substr(0, bar));
    Pod p;
    std::string name, deletion;
    f >> name >> p.created >> p.phase >> deletion;
    p.terminating = !deletion.empty();
    p.node = line.substr(bar + 1);
    out[name] = p;
  }
  return out;
}

std::map<std::string, int> podsPerNode(const std::map<std::string, Pod>& pods) {
  std::map<std::string, int> n;
  for (const auto& [name, p] : pods) ++n[p.node];
  return n;
}

bool allRunning(const std::map<std::string, Pod>& pods) {
  if (pods.size() != kNamespaces) return false;
  for (const auto& [name, p] : pods)
    if (p.node.empty() || p.phase != "Running" || p.terminating) return false;
  return true;
}

// Seconds since the epoch of an RFC 3339 time such as 2026-12-16T10:01:02Z.
long long epochSeconds(const std::string& t) {
  std::tm tm{};
  std::istringstream(t) >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  return static_cast<long long>(timegm(&tm));
}

std::vector<std::string> deletions(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind("info: Delete ns:", 0) == 0) out.push_back(l);
  return out;
}

TEST(RealCluster, RebalancesStatefulSetsUntilEven) {
  real::Cluster cluster({.nodes = 4, .notReady = {"node-4"}});
  ASSERT_TRUE(cluster.up()) << cluster.error();

  // Each node (8 CPUs, 32 GiB) has room for eight such pods, and the
  // scheduler's scores differ clearly by how full a node is.
  // Placement 6/3/3: only the node meant for the next pods is schedulable.
  // Each pod is created a second after the previous one, so "newest" is
  // never a tie.
  auto place = [&](const std::string& node, int from, int to) {
    for (const char* n : {"node-1", "node-2", "node-3"})
      ASSERT_TRUE(cluster.kubectl({n == node ? "uncordon" : "cordon", n}).ok());
    for (int i = from; i < to; ++i) {
      auto r = cluster.apply(statefulSet(ns(i)));
      ASSERT_TRUE(r.ok()) << r.err;
      ASSERT_TRUE(real::waitUntil([&] { return managedPods(cluster).count(ns(i)) == 1; }, 60s));
      std::this_thread::sleep_for(1100ms);
    }
    ASSERT_TRUE(real::waitUntil(
        [&] {
          auto pods = managedPods(cluster);
          for (int i = from; i < to; ++i)
            if (pods[ns(i)].node != node || pods[ns(i)].phase != "Running") return false;
          return true;
        },
        90s))
        << cluster.kubectl({"get", "pods", "-A", "-o", "wide"}).out;
  };
  place("node-1", 0, 6);
  place("node-2", 6, 9);
  place("node-3", 9, 12);
  for (const char* n : {"node-1", "node-2", "node-3"}) ASSERT_TRUE(cluster.kubectl({"uncordon", n}).ok());
  auto before = managedPods(cluster);
  ASSERT_EQ(podsPerNode(before), (std::map<std::string, int>{{"node-1", 6}, {"node-2", 3}, {"node-3", 3}}));

  // The controller runs as an ordinary user (client certificate) with the
  // ClusterRole that deploy/ ships.
  ASSERT_TRUE(cluster.kubectl({"apply", "-f", real::deployDir() + "/clusterrole.yaml"}).ok());
  ASSERT_TRUE(cluster.kubectl({"create", "clusterrolebinding", "pod-rebalancer-user", "--clusterrole=pod-rebalancer",
                               "--user=pod-rebalancer-user"}).ok());
  RunOptions opts;
  opts.args = {"pod-rebalancer", "-kubeconfig=" + cluster.value("KUBECONFIG_USER"), "-max-pod-cnt=3"};
  opts.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  Child controller(POD_REBALANCER_BIN, opts);
  auto lines = [&] { return testing_support::programLogLines(controller.stderrSoFar()); };

  // The first pass (at the latest the first resync, 30 s after the first
  // list) sees 3 Ready nodes and 12 pods: share 4, node-1's two newest go.
  ASSERT_TRUE(real::waitUntil([&] { return deletions(lines()).size() >= 2; }, 60s)) << controller.stderrSoFar();
  auto time = [&](int i) { return std::to_string(epochSeconds(before[ns(i)].created)); };
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "info: curPodCnt:6 podCntPerNode:4", "info: Delete ns:ns-5 pod minio-pod-0 time:" + time(5),
                         "info: curPodCnt:6 podCntPerNode:4", "info: Delete ns:ns-4 pod minio-pod-0 time:" + time(4)}));

  // Re-created by the StatefulSet controller and placed by the scheduler on
  // the two emptiest schedulable nodes (node-4 is NotReady, so tainted).
  ASSERT_TRUE(real::waitUntil(
      [&] {
        auto pods = managedPods(cluster);
        return allRunning(pods) && pods[ns(4)].created != before[ns(4)].created &&
               pods[ns(5)].created != before[ns(5)].created;
      },
      120s))
      << cluster.kubectl({"get", "pods", "-A", "-o", "wide"}).out;
  auto middle = managedPods(cluster);
  EXPECT_EQ(podsPerNode(middle), (std::map<std::string, int>{{"node-1", 4}, {"node-2", 4}, {"node-3", 4}}));

  // node-4 turns Ready: 12 pods over 4 nodes, share 3. Each node's newest
  // goes: ns-3 from node-1 and the two re-created pods.
  std::this_thread::sleep_for(1100ms);  // the re-created pods are not newer than anything made after
  cluster.setNodeReady("node-4", true);
  ASSERT_TRUE(real::waitUntil([&] { return deletions(lines()).size() >= 5; }, 60s)) << controller.stderrSoFar();
  auto all = lines();
  std::vector<std::string> second(all.begin() + 4, all.end());
  std::multiset<std::string> got(second.begin(), second.end()), want;
  for (int i : {3, 4, 5}) {
    want.insert("info: curPodCnt:4 podCntPerNode:3");
    want.insert("info: Delete ns:ns-" + std::to_string(i) + " pod minio-pod-0 time:" +
                std::to_string(epochSeconds(middle[ns(i)].created)));
  }
  EXPECT_EQ(got, want);

  // The three land on node-4, and nothing more is deleted while the cluster
  // runs through a resync (every node's notification, 30 s apart).
  ASSERT_TRUE(real::waitUntil(
      [&] {
        auto pods = managedPods(cluster);
        return allRunning(pods) && podsPerNode(pods) == std::map<std::string, int>{
                                       {"node-1", 3}, {"node-2", 3}, {"node-3", 3}, {"node-4", 3}};
      },
      120s))
      << cluster.kubectl({"get", "pods", "-A", "-o", "wide"}).out;
  std::this_thread::sleep_for(35s);
  EXPECT_EQ(deletions(lines()).size(), 5u) << controller.stderrSoFar();
  for (const auto& l : lines()) EXPECT_EQ(l.rfind("error:", 0), std::string::npos) << l;
  // Every request answered; a namespace without the managed pod answers 404.
  for (const auto& e : cluster.audit())
    EXPECT_TRUE(e.code < 400 || (e.code == 404 && e.verb == "get")) << e.verb << " " << e.uri << " " << e.code;
}

}  // namespace

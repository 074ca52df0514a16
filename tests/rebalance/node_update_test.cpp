// The rebalancing pass on an in-memory cluster: what it reads, what it
// deletes, and the exact log lines it writes.
#include "rebalance/node_update.h"

#include <gtest/gtest.h>

#include "rebalance/ready_count.h"
#include "testing/log_capture.h"
#include "testing/memory_cluster.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;
using namespace rebalancer::rebalance;

namespace {

using testing_support::LogCapture;
using testing_support::MemoryCluster;

using Lines = std::vector<std::string>;

// The creation time is a plain number: only its order against other pods matters, and the log
// prints it unchanged, so 105 shows as time:105.
struct Pod {
  std::string ns, node;
  int64_t created;
};

// One cluster and what a single pass over it must do. The share is all pods found divided by
// ready, rounded up; notReady nodes do not enter the divisor.
struct CensusCase {
  std::string name;
  int ready, notReady;
  std::vector<Pod> pods;
  int64_t maxPodCnt;
  Lines wantDeletes;  // namespaces, in order
  Lines wantLog;
};

class CensusTest : public testing::TestWithParam<CensusCase> {};

// The context starts with a last count of 0, so the one or more Ready nodes of each case look like
// a rise and the pass runs its census.
TEST_P(CensusTest, DeletesExactlyTheNewestExcess) {
  const CensusCase& c = GetParam();
  MemoryCluster cluster;
  cluster.setReady(c.ready, c.notReady);
  for (const Pod& p : c.pods) cluster.addPod(p.ns, p.node, p.created);
  PassContext ctx{&cluster, c.maxPodCnt, 0};

  LogCapture log;
  nodeUpdate(ctx);

  EXPECT_EQ(cluster.deletes(), c.wantDeletes);
  EXPECT_EQ(log.lines(), c.wantLog);
  EXPECT_EQ(ctx.lastValidNodeCnt, c.ready);
}

// Ten pods, six of them on node a: 10/3 rounds up to 4 per node.
std::vector<Pod> tenPodsSixOnA() {
  std::vector<Pod> pods;
  // a0 to a5 are created at 100 to 105, later than the pods on b and c, so with a share of 4 the
  // two newest, a5 and a4, must go; b and c hold two each and stay.
  for (int i = 0; i < 6; ++i) pods.push_back({"a" + std::to_string(i), "a", 100 + i});
  pods.push_back({"b0", "b", 50});
  pods.push_back({"b1", "b", 51});
  pods.push_back({"c0", "c", 52});
  pods.push_back({"c1", "c", 53});
  return pods;
}

// Names start at ns10 so that they have two digits for the sizes used here and sort as their
// creation times do. The time is 990 plus the number in the name: ns21 has 1011.
std::vector<Pod> onOneNode(const std::string& node, int n) {
  std::vector<Pod> pods;
  for (int i = 0; i < n; ++i) pods.push_back({"ns" + std::to_string(10 + i), node, 1000 + i});
  return pods;
}

// A node is trimmed only when it holds more than maxPodCnt and more than the share, and then down
// to the share, newest first. Among equal times the smaller namespace name goes first: with p, q,
// r and s all at 7 and a share of 3 (5 pods, 2 Ready, rounded up), p is deleted.
INSTANTIATE_TEST_SUITE_P(
    Pass, CensusTest,
    testing::Values(
        CensusCase{"SixOfTenOnOneNode", 3, 0, tenPodsSixOnA(), 3, {"a5", "a4"},
                   {"info: curPodCnt:6 podCntPerNode:4", "info: Delete ns:a5 pod minio-pod-0 time:105",
                    "info: curPodCnt:6 podCntPerNode:4", "info: Delete ns:a4 pod minio-pod-0 time:104"}},
        // Over maxPodCnt but not over its share (5 pods on 1 Ready node): left alone.
        CensusCase{"OverMaxButNotOverShare", 1, 0,
                   {{"a0", "a", 1}, {"a1", "a", 2}, {"a2", "a", 3}, {"a3", "a", 4}, {"b0", "b", 5}}, 3, {}, {}},
        // 12 on one node, 3 Ready: 4 stay, which is still more than maxPodCnt.
        CensusCase{"TwelveOnOneNode", 3, 0, onOneNode("a", 12), 3,
                   {"ns21", "ns20", "ns19", "ns18", "ns17", "ns16", "ns15", "ns14"},
                   [] {
                     Lines l;
                     // 12 pods less the share of 4 leaves 8 to delete: ns21 down to ns14. The
                     // logged count stays 12 throughout, since it is not lowered after each
                     // deletion.
                     for (int i = 21; i >= 14; --i) {
                       l.push_back("info: curPodCnt:12 podCntPerNode:4");
                       l.push_back("info: Delete ns:ns" + std::to_string(i) + " pod minio-pod-0 time:" +
                                   std::to_string(990 + i));
                     }
                     return l;
                   }()},
        // maxPodCnt 0 or below examines every node with a pod.
        CensusCase{"MaxZero", 3, 0, onOneNode("a", 2), 0, {"ns11"},
                   {"info: curPodCnt:2 podCntPerNode:1", "info: Delete ns:ns11 pod minio-pod-0 time:1001"}},
        CensusCase{"MaxNegative", 2, 0, onOneNode("a", 3), -5, {"ns12"},
                   {"info: curPodCnt:3 podCntPerNode:2", "info: Delete ns:ns12 pod minio-pod-0 time:1002"}},
        // Unbound pods share the empty node name and are trimmed as one group.
        CensusCase{"UnboundPodsGrouped", 2, 0, onOneNode("", 5), 3, {"ns14", "ns13"},
                   {"info: curPodCnt:5 podCntPerNode:3", "info: Delete ns:ns14 pod minio-pod-0 time:1004",
                    "info: curPodCnt:5 podCntPerNode:3", "info: Delete ns:ns13 pod minio-pod-0 time:1003"}},
        // Pods on a NotReady node count in the total and in their node's list.
        CensusCase{"NotReadyNodeCounted", 1, 1, {{"x0", "down", 1}, {"x1", "down", 2}, {"x2", "down", 3},
                                                  {"x3", "down", 4}, {"y0", "up", 5}}, 3, {}, {}},
        CensusCase{"NotReadyNodeTrimmed", 2, 2, onOneNode("down", 4), 1, {"ns13", "ns12"},
                   {"info: curPodCnt:4 podCntPerNode:2", "info: Delete ns:ns13 pod minio-pod-0 time:1003",
                    "info: curPodCnt:4 podCntPerNode:2", "info: Delete ns:ns12 pod minio-pod-0 time:1002"}},
        // Equal creation times: ties go by namespace name, so passes repeat exactly.
        CensusCase{"TiesByNamespace", 1, 0, {{"q", "a", 7}, {"p", "a", 7}, {"r", "a", 7}, {"s", "a", 7}}, 1,
                   {},  // share 4: nothing to delete
                   {}},
        CensusCase{"TiesByNamespaceDeleted", 2, 0,
                   {{"q", "a", 7}, {"p", "a", 7}, {"r", "a", 7}, {"s", "a", 7}, {"t", "b", 1}}, 1, {"p"},
                   {"info: curPodCnt:4 podCntPerNode:3", "info: Delete ns:p pod minio-pod-0 time:7"}}),
    [](const testing::TestParamInfo<CensusCase>& info) { return info.param.name; });

// The last count of 0 makes the first pass a rise to 3. Later passes see 3 again and stop after
// the node list.
TEST(NodeUpdate, FirstPassRunsCensusAndStableCountCostsOneNodeList) {
  MemoryCluster cluster;
  cluster.setReady(3);
  cluster.addPod("n1", "a", 1);
  PassContext ctx{&cluster, 3, 0};
  LogCapture log;

  nodeUpdate(ctx);
  EXPECT_EQ(cluster.calls, (Lines{"nodes", "namespaces", "get n1"}));

  cluster.calls.clear();
  nodeUpdate(ctx);
  nodeUpdate(ctx);
  EXPECT_EQ(cluster.calls, (Lines{"nodes", "nodes"}));
  EXPECT_EQ(ctx.lastValidNodeCnt, 3);
  EXPECT_TRUE(log.lines().empty());
}

// Starts as if an earlier pass had seen 4. The fall must be stored, or the return to 4 would equal
// the old count and no census would run.
TEST(NodeUpdate, FallIsRecordedAndRecoveryRunsCensus) {
  MemoryCluster cluster;
  cluster.setReady(4);
  PassContext ctx{&cluster, 3, 4};
  LogCapture log;

  cluster.setReady(3, 1);
  nodeUpdate(ctx);
  EXPECT_EQ(ctx.lastValidNodeCnt, 3);
  EXPECT_EQ(cluster.calls, (Lines{"nodes"}));

  cluster.calls.clear();
  cluster.setReady(4);
  nodeUpdate(ctx);
  EXPECT_EQ(cluster.calls, (Lines{"nodes", "namespaces"}));
  EXPECT_EQ(ctx.lastValidNodeCnt, 4);
}

// A failed list yields a count of zero, which must not be stored: kept as 0, it would make the
// next good list look like a rise and set off a census.
TEST(NodeUpdate, FailedNodeListLogsTwoErrorsAndKeepsCount) {
  MemoryCluster cluster;
  cluster.failNodeList = true;
  PassContext ctx{&cluster, 3, 2};
  LogCapture log;

  nodeUpdate(ctx);
  EXPECT_EQ(log.lines(), (Lines{"error: Get nodes info error: connection refused",
                                "error: Valid nodes count is zero"}));
  EXPECT_EQ(ctx.lastValidNodeCnt, 2);
  EXPECT_EQ(cluster.calls, (Lines{"nodes"}));
}

// The new count is stored only once the namespaces have been listed, so after the failure it is
// still 0 and the second pass sees the rise again. It finds 4 pods for 2 Ready nodes, share 2, and
// deletes the two newest.
TEST(NodeUpdate, FailedNamespaceListIsRetriedByTheNextPass) {
  MemoryCluster cluster;
  cluster.setReady(2);
  cluster.addPod("n1", "a", 1);
  cluster.addPod("n2", "a", 2);
  cluster.addPod("n3", "a", 3);
  cluster.addPod("n4", "a", 4);
  cluster.failNamespaceList = true;
  PassContext ctx{&cluster, 1, 0};
  LogCapture log;

  nodeUpdate(ctx);
  EXPECT_EQ(log.lines(),
            (Lines{"error: Get namespace list error: the server is currently unable to handle the request"}));
  EXPECT_EQ(ctx.lastValidNodeCnt, 0);

  cluster.failNamespaceList = false;
  nodeUpdate(ctx);
  EXPECT_EQ(cluster.deletes(), (Lines{"n4", "n3"}));
  EXPECT_EQ(ctx.lastValidNodeCnt, 2);
}

TEST(NodeUpdate, UnreadablePodIsSkippedSilentlyAndFailedDeleteDoesNotStopThePass) {
  MemoryCluster cluster;
  cluster.setReady(1);
  for (int i = 1; i <= 5; ++i) cluster.addPod("n" + std::to_string(i), "a", i);
  cluster.namespaces.push_back("empty");  // a namespace without the pod
  cluster.failGet = {"n5"};               // counted neither in total nor on its node
  cluster.failDelete = {"n4"};
  PassContext ctx{&cluster, 1, 0};
  LogCapture log;

  // Replaces the single Ready node set above. With 1 Ready the share would be 4 and nothing would
  // be deleted.
  cluster.setReady(2);
  nodeUpdate(ctx);
  // 4 pods found, 2 Ready: share 2, so n4 and n3 go; n4's delete fails.
  EXPECT_EQ(cluster.deletes(), (Lines{"n4", "n3"}));
  EXPECT_EQ(log.lines(), (Lines{"info: curPodCnt:4 podCntPerNode:2", "info: Delete ns:n4 pod minio-pod-0 time:4",
                                "error: Delete ns:n4 pod minio-pod-0 error: pods \"minio-pod-0\" not found",
                                "info: curPodCnt:4 podCntPerNode:2", "info: Delete ns:n3 pod minio-pod-0 time:3"}));
  // The count is stored despite the failed delete, so a next pass with 2 Ready nodes would not try
  // n4 again.
  EXPECT_EQ(ctx.lastValidNodeCnt, 2);
}

TEST(NodeUpdateDeathTest, MissingClientIsFatal) {
  // The threadsafe style runs the test binary anew for the death test instead of only forking,
  // which holds up if other threads exist.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  PassContext ctx{nullptr, 3, 0};
  EXPECT_EXIT(nodeUpdate(ctx), testing::ExitedWithCode(1), "Kube client set is null");
}

struct ReadyCase {
  std::vector<std::optional<std::string>> lastStatuses;
  int64_t want;
};

// The match is exact: another case or a trailing space does not count, and neither does Unknown.
TEST(GetCurValidNodeCnt, CountsByTheLastConditionOnly) {
  const std::vector<ReadyCase> cases = {
      {{"True", "True", "True"}, 3},
      {{"False", "Unknown", "True"}, 1},
      {{"true", "TRUE", "True "}, 0},
      {{std::nullopt, "True"}, 1},  // no conditions: not Ready
      {{}, 0},
  };
  for (const auto& c : cases) {
    MemoryCluster cluster;
    cluster.setLastStatuses(c.lastStatuses);
    EXPECT_EQ(getCurValidNodeCnt(&cluster), c.want);
  }
}

}  // namespace

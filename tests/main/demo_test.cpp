// The one-command demo run for real (the built tool driving the built
// controller), and the simulated cluster's placement rules.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_api_server.h"
#include "testing/subprocess.h"
#include "testing/wait_until.h"
#include "tools/fakecluster/placement.h"
#include "tools/fakecluster/scheduler.h"
#include "tools/fakecluster/sim_cluster.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

using namespace std::chrono_literals;
using fakecluster::NodeLoad;

// ---- placement rules ----

TEST(Placement, PicksTheReadyNodeWithFewestPodsTiesByName) {
  struct Case {
    const char* what;
    // Each entry gives the name, whether the node is Ready, and its number of pods.
    std::vector<NodeLoad> nodes;
    std::optional<std::string> want;
  };
  // The tie case lists node-b before node-a, so taking the first entry of the input would not
  // pass.
  const Case cases[] = {
      {"fewest wins", {{"node-1", true, 4}, {"node-2", true, 2}, {"node-3", true, 3}}, "node-2"},
      {"tie goes to the first name", {{"node-b", true, 3}, {"node-a", true, 3}, {"node-c", true, 5}}, "node-a"},
      {"an empty NotReady node is never chosen", {{"node-1", true, 5}, {"node-4", false, 0}}, "node-1"},
      {"no Ready node", {{"node-1", false, 0}, {"node-2", false, 1}}, std::nullopt},
      {"no node at all", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fakecluster::pickNode(c.nodes), c.want) << c.what;
}

// The share is all pods, those on NotReady nodes included, divided by the number of Ready nodes
// and rounded up: 10 over 3 gives 4. A node has excess only if it is above both maxPodCnt and the
// share, and the excess is what it holds beyond the share, so 6 pods give 2. With no Ready node
// the share is 0 and nothing is trimmed.
TEST(Placement, ExcessFollowsTheControllersTrimRule) {
  struct Case {
    const char* what;
    std::vector<NodeLoad> nodes;
    long long maxPodCnt;
    int share;
    std::map<std::string, int> wantExtra;
  };
  const Case cases[] = {
      {"10 pods over 3 Ready nodes: share 4, 6 on one node",
       {{"a", true, 6}, {"b", true, 2}, {"c", true, 2}}, 3, 4, {{"a", 2}}},
      {"above max-pod-cnt but not above the share",
       {{"a", true, 4}, {"b", true, 6}, {"c", false, 0}}, 3, 5, {{"b", 1}}},
      {"pods on a NotReady node count and can be trimmed",
       {{"a", true, 1}, {"b", false, 5}}, 0, 6, {}},
      {"max-pod-cnt 0 trims every node above the share",
       {{"a", true, 2}, {"b", true, 1}, {"c", true, 0}}, 0, 1, {{"a", 1}}},
      {"high max-pod-cnt: nothing", {{"a", true, 9}, {"b", true, 0}}, 9, 5, {}},
      {"no Ready node: no pass acts", {{"a", false, 9}}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fakecluster::evenShare(c.nodes), c.share) << c.what;
    std::map<std::string, int> got;
    // Collected in a map, so the order in which excessNodes returns the nodes is not checked.
    for (const auto& e : fakecluster::excessNodes(c.nodes, c.maxPodCnt)) got[e.node] = e.extra;
    EXPECT_EQ(got, c.wantExtra) << c.what;
  }
}

// ---- the scheduler against the fake API server ----

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  // Polls every 10 ms and gives up at the timeout, so a passing test waits little longer than it
  // has to.
  return testing_support::waitUntil(pred, timeout, 10ms);
}

// Deletes two pods over HTTP and follows where each comes back. The first has one Ready node to go
// to; the second finds none and must wait until node-2 turns Ready.
TEST(Scheduler, RecreatesDeletedPodsOnReadyNodesOnlyAndWaitsForOne) {
  fake::FakeApiServer server;
  ASSERT_TRUE(server.start());
  fakecluster::SimCluster cluster(server);
  // addNode and setReady return a value that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(cluster.addNode("node-1", true));
  ASSERT_FALSE(cluster.addNode("node-2", false));  // empty, but not Ready
  for (const char* ns : {"a", "b"}) {
    cluster.addNamespace(ns);
    cluster.placePod(ns, "node-1", "2024-05-01T10:00:00Z");
  }
  // The scheduler's callback and the test both use events, so each access takes mu. The two are
  // declared before the scheduler, so they outlive it and its callbacks.
  std::mutex mu;
  std::vector<std::string> events;
  fakecluster::Scheduler scheduler(server, cluster, {0ms, [&](const fakecluster::SchedulerEvent& e) {
                                                       std::lock_guard lock(mu);
                                                       events.push_back(fakecluster::describe(e));
                                                     }});
  scheduler.start();
  httplib::Client http("127.0.0.1", server.port());
  auto del = [&](const std::string& ns) {
    auto res = http.Delete("/api/v1/namespaces/" + ns + "/pods/minio-pod-0");
    // -1 stands for no HTTP response at all, so a failed connection shows up as a wrong status.
    return res ? res->status : -1;
  };

  ASSERT_EQ(del("a"), 200);
  ASSERT_TRUE(eventually([&] { return scheduler.pending() == 0; }));
  EXPECT_TRUE(server.hasPod("a", "minio-pod-0"));
  // node-1 gets the pod although node-2 is empty, because node-2 is not Ready.
  EXPECT_EQ(cluster.placement().at("a"), "node-1");

  // No Ready node: the pod stays away until one turns Ready, then goes there.
  ASSERT_FALSE(cluster.setReady("node-1", false));
  ASSERT_EQ(del("b"), 200);
  // Waits for the event because a missing pod alone proves little: it is also missing just after
  // the deletion, before the scheduler has acted.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !events.empty() && events.back() == "no Ready node for b/minio-pod-0; waiting";
  }));
  EXPECT_FALSE(server.hasPod("b", "minio-pod-0"));
  EXPECT_EQ(scheduler.pending(), 1u);
  ASSERT_FALSE(cluster.setReady("node-2", true));
  ASSERT_TRUE(eventually([&] { return scheduler.pending() == 0; }));
  EXPECT_EQ(cluster.placement().at("b"), "node-2");
  EXPECT_EQ(scheduler.deletions(), 2);
  // Declared after the scheduler, so the lock is released before the scheduler is destroyed.
  std::lock_guard lock(mu);
  EXPECT_EQ(events.back(), "re-created b/minio-pod-0 on node-2 (was on node-1)");
}

// ---- the demo ----

struct Table {
  std::map<std::string, std::pair<std::string, int>> rows;  // node -> (state, pods)
};

// The rows under a heading line such as "Placement before:".
Table tableAfter(const std::string& out, const std::string& heading) {
  // When the heading is missing the table stays empty, and the caller's comparison then fails.
  Table t;
  auto at = out.find(heading + "\n");
  if (at == std::string::npos) return t;
  std::istringstream in(out.substr(at + heading.size() + 1));
  // Matches a line such as "  node-1  Ready  6  ######"; the bar may be empty, as it is for a node
  // without pods.
  static const std::regex row(R"(^\s+(node-\d+)\s+(Ready|NotReady)\s+(\d+)\s*(#*)$)");
  std::string line;
  std::getline(in, line);  // column titles
  // The table ends at an empty line or at the first line that is not a row, so text further down
  // is not read as part of it.
  while (std::getline(in, line) && !line.empty()) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) break;
    const int pods = std::stoi(m[3]);
    EXPECT_EQ(m[4].length(), static_cast<size_t>(pods)) << line;  // the bar shows the count
    t.rows[m[1]] = {m[2], pods};
  }
  return t;
}

// Returns the first capture group of each match, in output order, so a pattern passed here needs
// at least one group.
std::vector<std::string> matches(const std::string& out, const std::regex& re) {
  std::vector<std::string> got;
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) got.push_back((*it)[1]);
  return got;
}

// Sets PATH and the time zone explicitly, and the long timeout leaves room for a full run that
// goes at real speed.
testing_support::RunResult runDemo(const std::string& controller) {
  testing_support::RunOptions o;
  o.args = {"fakecluster", "--demo", "--controller", controller};
  o.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  o.timeout = 120s;
  return testing_support::run(FAKECLUSTER_BIN, o);
}

// Follows 12 pods through two rounds. With 6, 3 and 3 pods on three Ready nodes the share is 4, so
// node-1 loses 2, which bring the others to 4. Once node-4 is Ready the share is 3, and each of
// the three crowded nodes gives up one pod. That makes 2 + 3 = 5 deletions.
TEST(Demo, SpreadsThePodsOverTheNewNodeAndSettles) {
  auto r = runDemo(POD_REBALANCER_BIN);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  using Rows = std::map<std::string, std::pair<std::string, int>>;
  EXPECT_EQ(tableAfter(r.out, "Placement before:").rows,
            (Rows{{"node-1", {"Ready", 6}}, {"node-2", {"Ready", 3}}, {"node-3", {"Ready", 3}},
                  {"node-4", {"NotReady", 0}}}));
  // 12 pods over 4 Ready nodes: no node above the share of 3.
  EXPECT_EQ(tableAfter(r.out, "Placement after:").rows,
            (Rows{{"node-1", {"Ready", 3}}, {"node-2", {"Ready", 3}}, {"node-3", {"Ready", 3}},
                  {"node-4", {"Ready", 3}}}));

  // The controller's own lines come through: first the 2 newest of node-1
  // (share 4 over 3 Ready nodes), then the newest of each crowded node.
  const auto deleted = matches(r.out, std::regex(R"re(  controller \| time="[^"]+" level=info msg="Delete ns:(tenant-\d+) pod minio-pod-0 time:\d+")re"));
  ASSERT_EQ(deleted.size(), 5u) << r.out;
  // Only the first two names are fixed here; for the second round the number of deletions and the
  // counts below are what is checked.
  EXPECT_EQ(std::vector<std::string>(deleted.begin(), deleted.begin() + 2),
            (std::vector<std::string>{"tenant-06", "tenant-05"}));
  // The pod count is the same for every deletion on a node within one round: both of node-1's
  // lines say 6, not 6 and then 5.
  EXPECT_EQ(matches(r.out, std::regex(R"re(msg="curPodCnt:(\d+ podCntPerNode:\d+)")re")),
            (std::vector<std::string>{"6 podCntPerNode:4", "6 podCntPerNode:4", "4 podCntPerNode:3",
                                      "4 podCntPerNode:3", "4 podCntPerNode:3"}));

  // Each deleted pod came back: first on the emptiest Ready nodes, then on node-4.
  const auto recreated = matches(r.out, std::regex(R"re(  cluster    \| re-created (tenant-\d+/minio-pod-0 on node-\d) )re"));
  ASSERT_EQ(recreated.size(), 5u) << r.out;
  // node-2 and node-3 tie at 3 pods, so the first pod goes to node-2 by name. That raises it to 4,
  // and the second goes to node-3.
  EXPECT_EQ(std::vector<std::string>(recreated.begin(), recreated.begin() + 2),
            (std::vector<std::string>{"tenant-06/minio-pod-0 on node-2", "tenant-05/minio-pod-0 on node-3"}));
  // node-4 starts empty and holds at most 2 pods before the last one arrives, so it stays the
  // emptiest Ready node throughout.
  for (size_t i = 2; i < recreated.size(); ++i) EXPECT_NE(recreated[i].find("on node-4"), std::string::npos);

  // The space after the 5 keeps a number such as 50 from matching.
  EXPECT_NE(r.out.find("  deletions: 5 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  pods per node after:  node-1 3, node-2 3, node-3 3, node-4 3\n"), std::string::npos);
  // The time taken differs from run to run, so only its form is checked.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"re(\n  converged in \d+\.\d s )re"))) << r.out;
}

TEST(Demo, ControllerThatCannotRunFailsClearly) {
  struct Case {
    const char* controller;
    const char* want;
  };
  // The two ways to fail: a controller that cannot be started, and one that starts but exits
  // before it watches the nodes.
  const Case cases[] = {
      {"/nonexistent/pod-rebalancer", "fakecluster: cannot run the controller at /nonexistent/pod-rebalancer"},
      {"/bin/false", "fakecluster: the controller ended (exit status 1) before it watched the nodes"},
  };
  for (const auto& c : cases) {
    auto r = runDemo(c.controller);
    EXPECT_EQ(r.exitCode, 1) << c.controller << "\n" << r.out << r.err;
    // The message is looked for on standard output, and only as a part of it, since the demo may
    // print other lines as well.
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }
}

}  // namespace

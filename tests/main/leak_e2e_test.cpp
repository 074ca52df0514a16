// The built binary under valgrind's memcheck through a short rebalancing: a
// first pass with deletions, a watch cut off with a 410 and a relist, a node
// turning Ready and a second pass. The program has no orderly shutdown, so it
// ends as in a cluster, by SIGTERM; memcheck still runs its leak check when
// the process dies of a signal, and its report must show no definitely or
// indirectly lost block and no invalid access.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

#include "testing/controller_kubeconfig.h"
#include "testing/controller_setup.h"
#include "testing/fake_api_server.h"
#include "testing/subprocess.h"
#include "testing/test_certs.h"
#include "testing/wait_until.h"

// The product's names, without their namespaces.
using namespace rebalancer;

#ifndef POD_REBALANCER_SANITIZED
#define POD_REBALANCER_SANITIZED 0
#endif
#ifndef POD_REBALANCER_CROSS_BUILT
#define POD_REBALANCER_CROSS_BUILT 0
#endif

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::RunOptions;
using testing_support::numberedNodes;

constexpr const char* kToken = "leak-e2e-token-91ab";
constexpr const char* kValgrind = "/usr/bin/valgrind";
// memcheck runs the program some 20 to 50 times slower.
constexpr auto kSlow = 120s;

// "definitely lost: 1,234 bytes in 5 blocks" -> 1234; -1 when the line is missing.
long lostBytes(const std::string& report, const std::string& kind) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(kind + " lost: ([0-9,]+) bytes"))) return -1;
  std::string digits;
  for (char c : m[1].str())
    if (c != ',') digits += c;
  return std::stol(digits);
}

struct LeakE2e : testing::Test {
  fake::FakeApiServer server{testing_support::tlsServerOptions(kToken)};
  testing_support::ScratchDir scratch{"leak-e2e"};
  const std::string dir = scratch.path();
  std::unique_ptr<Child> child;

  void SetUp() override {
    if (POD_REBALANCER_SANITIZED) GTEST_SKIP() << "the binary is built with a sanitizer, which memcheck cannot run";
    // The build machine's valgrind runs its own architecture's programs only.
    if (POD_REBALANCER_CROSS_BUILT) GTEST_SKIP() << "the binary is cross-built (arm64), which this machine's memcheck cannot run";
    // A missing valgrind is a broken setup, not a reason to skip.
    ASSERT_EQ(::access(kValgrind, X_OK), 0) << kValgrind << " is missing: run scripts/setup.sh, which installs valgrind";
    ASSERT_TRUE(server.start());
    std::ofstream(dir + "/kubeconfig")
        << testing_support::controllerKubeconfig(server.url(), testing_support::testCerts().caFile, kToken);
  }
  void TearDown() override { child.reset(); }

  size_t deleteLines() const {
    const std::string err = child->stderrSoFar();
    size_t n = 0;
    for (size_t p = 0; (p = err.find("msg=\"Delete ns:", p)) != std::string::npos; ++p) ++n;
    return n;
  }
  static bool waitFor(const std::function<bool()>& pred) { return testing_support::waitUntil(pred, kSlow, 100ms); }
  bool waitForDeleteLines(size_t n) {
    return waitFor([&] { return deleteLines() >= n; });
  }
};

TEST_F(LeakE2e, RebalancingRelistAndSigtermLeaveNoLostBlocks) {
  for (const auto& node : numberedNodes(3, 1)) server.addNode(node);
  // node-1 carries six managed pods, the others three each.
  for (int i = 0; i < 12; ++i) {
    const std::string ns = "ns-" + std::to_string(i);
    server.addNamespace(ns);
    server.addPod(ns, "minio-pod-0", i < 6 ? "node-1" : i < 9 ? "node-2" : "node-3",
                  "2024-05-01T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z");
  }

  const std::string report = dir + "/memcheck.log";
  RunOptions opts;
  opts.args = {"valgrind", "--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
               "--show-leak-kinds=definite,indirect", "--error-exitcode=99", "--num-callers=30",
               "--log-file=" + report, POD_REBALANCER_BIN, "-kubeconfig=" + dir + "/kubeconfig", "-max-pod-cnt=3"};
  opts.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  child = std::make_unique<Child>(kValgrind, opts);
  ASSERT_TRUE(testing_support::waitForWatchStream(server, kSlow)) << child->stderrSoFar();

  // First pass: 3 Ready nodes, 12 pods, share 4: two of node-1's pods go.
  server.touchNode("node-2");
  ASSERT_TRUE(waitForDeleteLines(2)) << child->stderrSoFar();

  // The watch is cut off with a 410: the controller lists again, then watches.
  fake::Fault gone;
  gone.kind = fake::Fault::Kind::WatchError410;
  server.addFault(gone);
  server.clearRequests();
  server.endWatches();
  ASSERT_TRUE(server.waitForRequests(
      [](const auto& reqs) {
        bool listed = false;
        for (const auto& r : reqs) {
          const bool watch = r.query.find("watch=true") != std::string::npos;
          if (r.path == "/api/v1/nodes" && !watch && !r.query.empty()) listed = true;
          if (listed && watch) return true;
        }
        return false;
      },
      kSlow))
      << child->stderrSoFar();
  ASSERT_TRUE(testing_support::waitForWatchStream(server, kSlow)) << child->stderrSoFar();

  // node-4 turns Ready: share 3 over 4 nodes, one more of node-1's pods goes.
  server.setNode({"node-4"});
  ASSERT_TRUE(waitForDeleteLines(3)) << child->stderrSoFar();
  // The line comes before its request: the pass is over once the pod is gone.
  ASSERT_TRUE(waitFor([&] { return !server.hasPod("ns-3", "minio-pod-0"); }));

  child->kill(SIGTERM);
  auto code = child->wait(kSlow);
  ASSERT_TRUE(code.has_value()) << "still running " << kSlow.count() << " s after SIGTERM";
  EXPECT_EQ(*code, 128 + SIGTERM) << "ended by SIGTERM's default action, not by a memcheck error exit";

  const std::string log = testing_support::readFile(report);
  // The figures, for the record: leaks of every kind, errors.
  static const std::regex summary(R"((definitely lost|indirectly lost|possibly lost|still reachable|ERROR SUMMARY):[^\n]*)");
  for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it)
    std::printf("memcheck: %s\n", it->str().c_str());
  ASSERT_NE(log.find("Process terminating with default action of signal 15"), std::string::npos) << log;
  // The leak check ran although the process died of the signal.
  ASSERT_NE(log.find("HEAP SUMMARY"), std::string::npos) << log;
  if (log.find("All heap blocks were freed") == std::string::npos) {
    EXPECT_EQ(lostBytes(log, "definitely"), 0) << log;
    EXPECT_EQ(lostBytes(log, "indirectly"), 0) << log;
  }
  EXPECT_EQ(log.find("Invalid read"), std::string::npos) << log;
  EXPECT_EQ(log.find("Invalid write"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
}

}  // namespace

// The built binary where trust is at stake: a server whose certificate our
// CA did not sign is refused with a line that says why, and namespace names
// that look like path syntax never change the path of a pod request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/controller_kubeconfig.h"
#include "testing/controller_setup.h"
#include "testing/fake_api_server.h"
#include "testing/log_lines.h"
#include "testing/request_waits.h"
#include "testing/subprocess.h"
#include "testing/test_certs.h"
#include "testing/test_secrets.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::RunOptions;
using testing_support::testCerts;
using testing_support::numberedNodes;

const char* kToken = testing_support::kSecretE2eToken;

struct SecurityE2e : testing::Test {
  fake::FakeApiServer server{testing_support::tlsServerOptions(kToken)};
  testing_support::ScratchDir scratch{"security-e2e"};
  const std::string dir = scratch.path();
  std::unique_ptr<Child> child;

  void SetUp() override { ASSERT_TRUE(server.start()); }
  void TearDown() override { child.reset(); }

  void startController(const std::string& caFile, int64_t maxPodCnt) {
    std::ofstream(dir + "/kubeconfig") << testing_support::controllerKubeconfig(server.url(), caFile, kToken);
    child = std::make_unique<Child>(POD_REBALANCER_BIN,
                                    testing_support::controllerRunOptions(dir + "/kubeconfig", maxPodCnt));
  }

  std::vector<std::string> logLines() const {
    return testing_support::programLogLines(child->stderrSoFar());
  }
};

TEST_F(SecurityE2e, RefusesAServerItsCaDidNotSign) {
  server.addNode({"node-1"});
  startController(testCerts().otherCaFile, 3);
  // The node watch's first list fails on the certificate, and says so.
  ASSERT_TRUE(child->waitForStderr("Failed to watch", 20s)) << child->stderrSoFar();
  std::string err = child->stderrSoFar();
  std::string url = server.url() + "/api/v1/nodes?limit=500&resourceVersion=0";
  EXPECT_NE(err.find("failed to list *v1.Node: Get \"" + url + "\": SSL certificate problem"), std::string::npos)
      << err;
  // No request got through the handshake, so the token never left the process.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(err.find(kToken), std::string::npos);
  EXPECT_FALSE(child->wait(0ms).has_value()) << "a refused server is not fatal";
}

TEST_F(SecurityE2e, NamespaceNamesCannotReshapeThePodPath) {
  for (const auto& node : numberedNodes(3)) server.addNode(node);
  // Five managed pods on node-1, the three with path-like names newest.
  struct Pod {
    std::string ns, time, rawPath;
  } pods[] = {
      {"p0", "2024-05-01T10:00:00Z", "/api/v1/namespaces/p0/pods/minio-pod-0"},
      {"p1", "2024-05-01T10:00:01Z", "/api/v1/namespaces/p1/pods/minio-pod-0"},
      {"%2F", "2024-05-01T10:00:02Z", "/api/v1/namespaces/%252F/pods/minio-pod-0"},
      {"..", "2024-05-01T10:00:03Z", "/api/v1/namespaces/%2E%2E/pods/minio-pod-0"},
      {"a/b", "2024-05-01T10:00:04Z", "/api/v1/namespaces/a%2Fb/pods/minio-pod-0"},
  };
  for (const auto& p : pods) {
    server.addNamespace(p.ns);
    server.addPod(p.ns, "minio-pod-0", "node-1", p.time);
  }
  // A pod where a resolved ".." or an unescaped "/" would land instead.
  server.addNamespace("a");
  startController(testCerts().caFile, 0);
  // Once the watch streams, the touch below reaches the controller as an event.
  ASSERT_TRUE(testing_support::waitForWatchStream(server, 20s)) << child->stderrSoFar();
  server.clearRequests();

  // 3 Ready nodes, 5 pods, share 2: the three newest go.
  server.touchNode("node-1");
  ASSERT_TRUE(server.waitForRequests(
      [](const auto& reqs) {
        int deletes = 0;
        for (const auto& r : reqs) deletes += r.method == "DELETE" ? 1 : 0;
        return deletes >= 3;
      },
      20s))
      << child->stderrSoFar();
  // Anything that should not come would have come before the next pass.
  ASSERT_TRUE(testing_support::waitForNextPass(server, "node-1", 30s)) << child->stderrSoFar();

  std::vector<std::string> gets, deletes;
  for (const auto& r : server.requests()) {
    if (r.method == "GET" && r.rawPath.find("/pods/") != std::string::npos) gets.push_back(r.rawPath);
    if (r.method == "DELETE") deletes.push_back(r.rawPath);
  }
  std::set<std::string> wantGets;
  for (const auto& p : pods) wantGets.insert(p.rawPath);
  wantGets.insert("/api/v1/namespaces/a/pods/minio-pod-0");
  EXPECT_EQ(std::set<std::string>(gets.begin(), gets.end()), wantGets);
  EXPECT_EQ(gets.size(), wantGets.size());
  EXPECT_EQ(deletes, (std::vector<std::string>{pods[4].rawPath, pods[3].rawPath, pods[2].rawPath}));
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "info: curPodCnt:5 podCntPerNode:2", "info: Delete ns:a/b pod minio-pod-0 time:1714557604",
                            "info: curPodCnt:5 podCntPerNode:2", "info: Delete ns:.. pod minio-pod-0 time:1714557603",
                            "info: curPodCnt:5 podCntPerNode:2", "info: Delete ns:%2F pod minio-pod-0 time:1714557602"}));
  EXPECT_FALSE(server.hasPod("a/b", "minio-pod-0"));
  EXPECT_FALSE(server.hasPod("..", "minio-pod-0"));
  EXPECT_FALSE(server.hasPod("%2F", "minio-pod-0"));
  EXPECT_TRUE(server.hasPod("p1", "minio-pod-0"));
  EXPECT_TRUE(server.hasPod("p0", "minio-pod-0"));
}

}  // namespace

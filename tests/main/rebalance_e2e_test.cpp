// The built binary against the fake API server over HTTPS: the requests a
// pass makes, the pods it deletes and the lines it logs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <algorithm>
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
#include "testing/wait_until.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::RunOptions;
using testing_support::numberedNodes;

constexpr const char* kToken = testing_support::kSecretE2eToken;

struct E2e : testing::Test {
  fake::FakeApiServer server{testing_support::tlsServerOptions(kToken)};
  testing_support::ScratchDir scratch{"e2e"};
  const std::string dir = scratch.path();
  std::unique_ptr<Child> child;

  void SetUp() override {
    server.start();
    std::ofstream(dir + "/kubeconfig")
        << testing_support::controllerKubeconfig(server.url(), testing_support::testCerts().caFile, kToken);
  }
  void TearDown() override { child.reset(); }

  void startController(int64_t maxPodCnt) {
    child = std::make_unique<Child>(POD_REBALANCER_BIN,
                                    testing_support::controllerRunOptions(dir + "/kubeconfig", maxPodCnt));
    // Started: the first list has been applied once the watch is open.
    ASSERT_TRUE(testing_support::waitForWatchStream(server, 20s)) << child->stderrSoFar();
  }

  // Program log messages (level: msg), diagnostic lines left out.
  std::vector<std::string> logLines() const { return testing_support::programLogLines(child->stderrSoFar()); }

  // Requests other than the node watch's, as "METHOD path[?query]".
  std::vector<std::string> passRequests() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.query.find("watch=true") != std::string::npos) continue;
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }

  bool waitForLogLines(size_t n) {
    return testing_support::waitUntil([&] { return logLines().size() >= n; }, 20s);
  }
};

TEST_F(E2e, RebalancesOnEachRiseAndOnlyThen) {
  for (const auto& node : numberedNodes(3, 1)) server.addNode(node);
  // node-1 carries six managed pods, the others three each.
  int i = 0;
  auto pod = [&](const std::string& node) {
    std::string ns = "ns-" + std::to_string(i);
    server.addNamespace(ns);
    server.addPod(ns, "minio-pod-0", node, "2024-05-01T10:00:" + std::string(i < 10 ? "0" : "") +
                                              std::to_string(i) + "Z");
    ++i;
  };
  for (int k = 0; k < 6; ++k) pod("node-1");
  for (int k = 0; k < 3; ++k) pod("node-2");
  for (int k = 0; k < 3; ++k) pod("node-3");
  server.addNamespace("kube-system");  // no managed pod here
  startController(3);
  server.clearRequests();

  // First pass: 3 Ready nodes, 12 pods, 4 per node: the 2 newest of node-1 go.
  server.touchNode("node-2");
  ASSERT_TRUE(waitForLogLines(4)) << child->stderrSoFar();
  // 1714557605 is 2024-05-01T10:00:05Z.
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "info: curPodCnt:6 podCntPerNode:4", "info: Delete ns:ns-5 pod minio-pod-0 time:1714557605",
                            "info: curPodCnt:6 podCntPerNode:4", "info: Delete ns:ns-4 pod minio-pod-0 time:1714557604"}));
  std::vector<std::string> want = {"GET /api/v1/nodes", "GET /api/v1/namespaces"};
  std::vector<std::string> nsOrder;
  for (int k = 0; k < 12; ++k) nsOrder.push_back("ns-" + std::to_string(k));
  nsOrder.push_back("kube-system");
  std::sort(nsOrder.begin(), nsOrder.end());  // the server lists namespaces by name
  for (const auto& ns : nsOrder) want.push_back("GET /api/v1/namespaces/" + ns + "/pods/minio-pod-0");
  want.push_back("DELETE /api/v1/namespaces/ns-5/pods/minio-pod-0");
  want.push_back("DELETE /api/v1/namespaces/ns-4/pods/minio-pod-0");
  ASSERT_TRUE(server.waitForRequests([&](const auto& r) { return r.size() >= want.size(); }, 10s));
  EXPECT_EQ(passRequests(), want);
  for (const auto& r : server.requests()) {
    if (r.method != "DELETE") continue;
    EXPECT_EQ(r.body, "{\"kind\":\"DeleteOptions\",\"apiVersion\":\"v1\"}\n");
    auto ct = r.headers.find("content-type");
    ASSERT_NE(ct, r.headers.end());
    EXPECT_EQ(ct->second, "application/json");
  }
  // Every request names the program and the architecture the binary was
  // built for (CMake's target processor, so linux/arm64 for the arm64 build).
  const std::string agent =
      std::string("pod-rebalancer/v0.0.0 (linux/") + POD_REBALANCER_TARGET_ARCH + ") kubernetes/$Format";
  for (const auto& r : server.requests()) {
    auto ua = r.headers.find("user-agent");
    ASSERT_NE(ua, r.headers.end()) << r.method << " " << r.path;
    EXPECT_EQ(ua->second, agent) << r.method << " " << r.path;
  }
  EXPECT_FALSE(server.hasPod("ns-5", "minio-pod-0"));
  EXPECT_TRUE(server.hasPod("ns-3", "minio-pod-0"));

  // A change with a stable Ready count costs one node list and nothing else:
  // up to the next pass's node list, nothing more is asked.
  server.clearRequests();
  server.touchNode("node-3");
  ASSERT_TRUE(testing_support::waitForRequestCount(server, testing_support::isPassNodeList, 1, 30s));
  ASSERT_TRUE(testing_support::waitForNextPass(server, "node-3", 30s));
  auto requests = passRequests();
  requests.resize(2);
  EXPECT_EQ(requests, (std::vector<std::string>{"GET /api/v1/nodes", "GET /api/v1/nodes"}));

  // node-4 turns Ready: 10 pods over 4 nodes, share 3: node-1's newest remaining pod goes.
  server.setNode({"node-4"});
  ASSERT_TRUE(waitForLogLines(6)) << child->stderrSoFar();
  auto lines = logLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{"info: curPodCnt:4 podCntPerNode:3",
                                      "info: Delete ns:ns-3 pod minio-pod-0 time:1714557603"}));

  // No log line, of the program or the client, carries the token.
  EXPECT_EQ(child->stderrSoFar().find(kToken), std::string::npos);
}

// As on a real API server, a deleted pod bound to a node stays, Terminating,
// until its node confirms it gone. The census counts it on its node like any
// other, and a later pass may delete it again: the server answers 200 and
// nothing changes.
TEST(GracefulDeletion, TerminatingPodsStillCountAndAreDeletedAgain) {
  fake::ServerOptions o = testing_support::tlsServerOptions(kToken);
  o.gracefulPodDeletion = true;
  fake::FakeApiServer server(o);
  ASSERT_TRUE(server.start());
  for (const auto& node : numberedNodes(3, 1)) server.addNode(node);
  for (int i = 0; i < 6; ++i) {
    server.addNamespace("ns-" + std::to_string(i));
    server.addPod("ns-" + std::to_string(i), "minio-pod-0", "node-1", "2024-05-01T10:00:0" + std::to_string(i) + "Z");
  }
  testing_support::ScratchDir scratch{"graceful"};
  std::ofstream(scratch.path() + "/kubeconfig")
      << testing_support::controllerKubeconfig(server.url(), testing_support::testCerts().caFile, kToken);
  Child child(POD_REBALANCER_BIN, testing_support::controllerRunOptions(scratch.path() + "/kubeconfig", 1));
  ASSERT_TRUE(testing_support::waitForWatchStream(server, 20s)) << child.stderrSoFar();
  auto deletes = [&] {
    std::vector<std::string> out;
    for (const auto& l : testing_support::programLogLines(child.stderrSoFar()))
      if (l.rfind("info: Delete ns:", 0) == 0) out.push_back(l.substr(16, 4));
    return out;
  };
  auto waitDeletes = [&](size_t n) { return testing_support::waitUntil([&] { return deletes().size() >= n; }, 20s); };

  // 3 Ready nodes, 6 pods: share 2, node-1's four newest are deleted and stay Terminating.
  server.touchNode("node-2");
  ASSERT_TRUE(waitDeletes(4)) << child.stderrSoFar();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(server.hasPod("ns-" + std::to_string(i), "minio-pod-0"));
  // node-4 turns Ready: still 6 pods on node-1 in the census, share 2, and the
  // same four are deleted again, without an error.
  server.setNode({"node-4"});
  ASSERT_TRUE(waitDeletes(8)) << child.stderrSoFar();
  EXPECT_EQ(deletes(), (std::vector<std::string>{"ns-5", "ns-4", "ns-3", "ns-2", "ns-5", "ns-4", "ns-3", "ns-2"}));
  EXPECT_EQ(child.stderrSoFar().find("level=error"), std::string::npos) << child.stderrSoFar();
  // The node confirms: the pods are gone.
  EXPECT_TRUE(server.confirmPodDeletion("ns-5", "minio-pod-0"));
  EXPECT_FALSE(server.hasPod("ns-5", "minio-pod-0"));
  EXPECT_FALSE(server.confirmPodDeletion("ns-0", "minio-pod-0"));  // never deleted
}

TEST_F(E2e, FailedNodeListGivesBothErrorLines) {
  server.addNode({"node-1"});
  startController(3);
  // One healthy pass first, so the watch is surely streaming before the fault is set.
  server.clearRequests();
  server.touchNode("node-1");
  ASSERT_TRUE(server.waitForRequests(
      [](const auto& reqs) {
        for (const auto& r : reqs)
          if (r.method == "GET" && r.path == "/api/v1/namespaces") return true;
        return false;
      },
      20s));
  fake::Fault f;
  f.method = "GET";
  f.pathPrefix = "/api/v1/nodes";
  f.code = 500;
  f.reason = "InternalError";
  f.message = "etcdserver: request timed out";
  server.addFault(f);
  server.touchNode("node-1");
  ASSERT_TRUE(waitForLogLines(2)) << child->stderrSoFar();
  EXPECT_EQ(logLines(), (std::vector<std::string>{"error: Get nodes info error: etcdserver: request timed out",
                                                  "error: Valid nodes count is zero"}));
}

}  // namespace

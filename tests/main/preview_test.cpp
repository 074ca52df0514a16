// The kubectl plugin against the fake API server: for each placement, what
// the preview says a start would delete is exactly what the controller's
// first pass then deletes; and the plugin's options and failures.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/controller_kubeconfig.h"
#include "testing/controller_setup.h"
#include "testing/fake_api_server.h"
#include "testing/subprocess.h"
#include "testing/test_certs.h"
#include "testing/test_node.h"
#include "testing/test_secrets.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::Child;
using testing_support::RunOptions;
using testing_support::TestNode;

constexpr const char* kToken = testing_support::kSecretE2eToken;
constexpr const char* kPod = "minio-pod-0";

struct PodAt {
  std::string ns, node, created;  // node "": bound to no node
};

struct Placement {
  std::string name;
  std::vector<TestNode> nodes;
  std::vector<PodAt> pods;
  std::string maxPodCnt;            // as typed on both command lines
  std::vector<std::string> wantDeleted;  // namespaces, in the order deleted
};

// A fake API server over TLS with a kubeconfig for it in a scratch folder.
struct Cluster {
  fake::FakeApiServer server{testing_support::tlsServerOptions(kToken)};
  testing_support::ScratchDir scratch{"preview"};
  std::string kubeconfig = scratch.path() + "/kubeconfig";

  Cluster() {
    EXPECT_TRUE(server.start());
    std::ofstream(kubeconfig) << testing_support::controllerKubeconfig(server.url(),
                                                                       testing_support::testCerts().caFile, kToken);
  }

  bool waitForNodeLists(size_t n) const {
    return server.waitForRequests(
        [&](const auto& reqs) {
          size_t seen = 0;
          for (const auto& r : reqs)  // the pass's list has no query; the watch's lists and watches do
            if (r.method == "GET" && r.path == "/api/v1/nodes" && r.query.empty()) ++seen;
          return seen >= n;
        },
        20s);
  }
  std::vector<std::string> deletedNamespaces() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.method != "DELETE") continue;
      const std::string prefix = "/api/v1/namespaces/";
      out.push_back(r.path.substr(prefix.size(), r.path.find('/', prefix.size()) - prefix.size()));
    }
    return out;
  }
};

RunOptions previewRun(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  RunOptions o;
  o.args = {"kubectl-pod_rebalancer-preview"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  o.env.insert(env.begin(), env.end());
  o.timeout = 60s;
  return o;
}

// The namespaces of the preview's "would delete NS/minio-pod-0 on NODE" lines, in order.
std::vector<std::string> previewDeletes(const std::string& out) {
  std::vector<std::string> got;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::string mark = "  would delete ";
    if (line.rfind(mark, 0) != 0) continue;
    got.push_back(line.substr(mark.size(), line.find('/') - mark.size()));
  }
  return got;
}

class PreviewMatchesFirstPass : public testing::TestWithParam<Placement> {};

TEST_P(PreviewMatchesFirstPass, DeletesExactlyWhatThePreviewSaid) {
  const Placement& p = GetParam();
  Cluster c;
  for (const TestNode& n : p.nodes) c.server.addNode(n);
  for (const PodAt& pod : p.pods) {
    c.server.addNamespace(pod.ns);
    c.server.addPod(pod.ns, kPod, pod.node, pod.created);
  }
  c.server.addNamespace("kube-system");  // no managed pod there

  auto said =
      testing_support::run(PREVIEW_BIN, previewRun({"--kubeconfig", c.kubeconfig, "-max-pod-cnt=" + p.maxPodCnt}));
  ASSERT_EQ(said.exitCode, 0) << said.err;
  EXPECT_EQ(said.err, "");
  const std::vector<std::string> predicted = previewDeletes(said.out);
  EXPECT_EQ(predicted, p.wantDeleted) << said.out;
  EXPECT_THAT(said.out, HasSubstr("\n" + std::to_string(p.wantDeleted.size()) + " to delete\n"));
  for (const auto& r : c.server.requests()) EXPECT_EQ(r.method, "GET") << r.path;  // read-only

  // The controller's first pass, at the first node notification. A second
  // one, once the first has listed the nodes, marks its end: passes run one
  // at a time.
  RunOptions run = testing_support::controllerRunOptions(c.kubeconfig, 0);
  run.args.back() = "-max-pod-cnt=" + p.maxPodCnt;
  Child controller(POD_REBALANCER_BIN, run);
  ASSERT_TRUE(testing_support::waitForWatchStream(c.server, 20s)) << controller.stderrSoFar();
  c.server.clearRequests();
  c.server.touchNode(p.nodes.front().name);
  ASSERT_TRUE(c.waitForNodeLists(1)) << controller.stderrSoFar();
  c.server.touchNode(p.nodes.back().name);
  ASSERT_TRUE(c.waitForNodeLists(2)) << controller.stderrSoFar();

  EXPECT_EQ(c.deletedNamespaces(), predicted) << said.out << controller.stderrSoFar();
}

std::vector<PodAt> pods(const std::string& node, const std::string& nsPrefix, int n, int firstSecond) {
  std::vector<PodAt> out;
  for (int i = 0; i < n; ++i) {
    const int s = firstSecond + i;
    out.push_back({nsPrefix + std::to_string(i), node, "2024-05-01T10:00:" + std::string(s < 10 ? "0" : "") +
                                                            std::to_string(s) + "Z"});
  }
  return out;
}

std::vector<PodAt> concat(std::vector<std::vector<PodAt>> parts) {
  std::vector<PodAt> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Placements, PreviewMatchesFirstPass,
    testing::Values(
        // 12 pods over 3 Ready nodes, share 4: node-1's two newest go.
        Placement{"CrowdedNode", testing_support::numberedNodes(3),
                  concat({pods("node-1", "a", 6, 0), pods("node-2", "b", 3, 10), pods("node-3", "c", 3, 20)}), "3",
                  {"a5", "a4"}},
        // Equal creation times, written two ways, go by namespace name.
        Placement{"TiesByNamespaceName",
                  testing_support::numberedNodes(2),
                  {{"t-c", "node-1", "2024-05-01T10:00:00Z"},
                   {"t-a", "node-1", "2024-05-01T12:00:00+02:00"},
                   {"t-e", "node-1", "2024-05-01T10:00:00.500Z"},
                   {"t-b", "node-1", "2024-05-01T10:00:00Z"},
                   {"t-d", "node-1", "2024-05-01T09:59:59Z"},
                   {"u-0", "node-2", "2024-05-01T11:00:00Z"}},
                  "1",
                  {"t-a", "t-b"}},
        // Only Ready nodes make the share; pods on the others are trimmed all the same.
        Placement{"NotReadyNodesDoNotCount",
                  {{"node-1", "True"}, {"node-2", "False"}, {"node-3", std::nullopt}, {"node-4", "Unknown"},
                   {"node-5", "True"}},
                  concat({pods("node-2", "x", 5, 0), pods("node-1", "y", 1, 30)}), "2", {"x4", "x3"}},
        // More than max-pod-cnt but within the share: nothing goes.
        Placement{"WithinTheShare", testing_support::numberedNodes(1, 1), pods("node-1", "a", 5, 0), "3", {}},
        // Pods bound to no node form a group of their own (max-pod-cnt in hex).
        Placement{"UnboundPods", testing_support::numberedNodes(2),
                  concat({pods("", "p", 5, 0), pods("node-1", "q", 1, 40)}), "0x1", {"p4", "p3"}},
        // No Ready node: the pass logs an error and deletes nothing.
        Placement{"NoReadyNode", testing_support::numberedNodes(0, 2), pods("node-1", "a", 6, 0), "1", {}}),
    [](const testing::TestParamInfo<Placement>& info) { return info.param.name; });

// The options, their defaults and every way the preview fails: a message
// that says what to do, and exit status 1.
TEST(PreviewCommandLine, OptionsDefaultsAndFailures) {
  Cluster c;
  c.server.addNode({"node-1"});
  c.server.addNamespace("a");
  c.server.addPod("a", kPod, "node-1", "2024-05-01T10:00:00Z");
  const std::string dir = c.scratch.path();
  std::filesystem::create_directories(dir + "/home/.kube");
  std::filesystem::copy_file(c.kubeconfig, dir + "/home/.kube/config");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exitCode;
    std::string inOut, inErr;  // substrings of stdout and stderr
  } cases[] = {
      {"help", {"--help"}, {}, 0, "Usage: kubectl pod-rebalancer preview [options]", ""},
      {"kubeconfig option", {"--kubeconfig=" + c.kubeconfig}, {}, 0, "\n0 to delete\n", ""},
      {"first entry of KUBECONFIG", {}, {{"KUBECONFIG", ":" + c.kubeconfig + ":/nowhere"}}, 0,
       "Ready nodes: 1 of 1\n", ""},
      {"HOME's kubeconfig", {}, {{"HOME", dir + "/home"}}, 0, "Ready nodes: 1 of 1\n", ""},
      {"current context by name", {"--kubeconfig", c.kubeconfig, "--context", "e2e"}, {}, 0, "Share: 1 per node", ""},
      {"no kubeconfig anywhere", {}, {}, 1, "", "neither KUBECONFIG nor HOME is set; pass --kubeconfig PATH"},
      {"missing file", {"--kubeconfig", dir + "/none"}, {}, 1, "",
       "no kubeconfig at " + dir + "/none; pass one with --kubeconfig PATH or set KUBECONFIG"},
      {"unknown context", {"--kubeconfig", c.kubeconfig, "--context=prod"}, {}, 1, "",
       "context was not found for specified context: prod"},
      {"bad number", {"--kubeconfig", c.kubeconfig, "-max-pod-cnt=three"}, {}, 1, "",
       "invalid value \"three\" for flag -max-pod-cnt: parse error"},
      {"unknown option", {"--namespace=x"}, {}, 1, "", "flag provided but not defined: -namespace"},
      {"stray word", {"--kubeconfig", c.kubeconfig, "now"}, {}, 1, "", "unexpected argument \"now\""},
  };
  for (const Case& k : cases) {
    auto r = testing_support::run(PREVIEW_BIN, previewRun(k.args, k.env));
    EXPECT_EQ(r.exitCode, k.exitCode) << k.name << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(k.inOut)) << k.name;
    EXPECT_THAT(r.err, HasSubstr(k.inErr)) << k.name;
    if (k.exitCode != 0) {
      EXPECT_EQ(r.out, "") << k.name;
    }
  }

  // A pod that cannot be read is left out, as the pass leaves it out, and said.
  c.server.addNamespace("b");
  c.server.addPod("b", kPod, "node-1", "2024-05-01T10:00:01Z");
  fake::Fault hidden;
  hidden.method = "GET";
  hidden.pathPrefix = "/api/v1/namespaces/b/pods/";
  hidden.code = 403;
  hidden.times = -1;
  c.server.addFault(hidden);
  auto partial = testing_support::run(PREVIEW_BIN, previewRun({"--kubeconfig", c.kubeconfig}));
  EXPECT_EQ(partial.exitCode, 0) << partial.err;
  EXPECT_THAT(partial.out, HasSubstr("Managed pods (minio-pod-0): 1\n"));
  EXPECT_THAT(partial.err, HasSubstr("note: the pod minio-pod-0 of namespace b could not be read ("));

  // The API refuses: the failing call is named, with what to check.
  fake::Fault refused;
  refused.method = "GET";
  refused.pathPrefix = "/api/v1/namespaces";
  refused.code = 403;
  refused.times = -1;
  c.server.addFault(refused);
  auto r = testing_support::run(PREVIEW_BIN, previewRun({"--kubeconfig", c.kubeconfig}));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("pod-rebalancer preview: listing the namespaces failed: "));
  EXPECT_THAT(r.err, HasSubstr("kubectl auth can-i list namespaces"));
  EXPECT_EQ(r.out, "");
}

}  // namespace

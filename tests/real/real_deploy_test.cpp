// deploy/ on a real cluster: the manifests pass the server's validation, the
// Deployment is admitted under the restricted Pod Security level and its pod
// runs on a kwok node; the controller, with a token of deploy/'s
// ServiceAccount, does a whole rebalancing without a single 403, and with
// each piece of the ClusterRole taken out the server's own Forbidden message
// shows in the controller's error line.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/real/real_cluster.h"
#include "testing/controller_kubeconfig.h"
#include "testing/log_lines.h"
#include "testing/role_edits.h"
#include "testing/subprocess.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::RunOptions;

const std::string kDeployDir = real::deployDir();
const std::string kAccount = "system:serviceaccount:pod-rebalancer:pod-rebalancer";
const std::vector<std::string> kPlacement = {"node-1", "node-1", "node-1", "node-1", "node-1", "node-1",
                                             "node-2", "node-2", "node-2", "node-3", "node-3", "node-3"};

// The message of the server's answer as the log line writes it (quotes escaped).
std::string quoted(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct Deploy : testing::Test {
  static inline std::unique_ptr<real::Cluster> cluster;
  static inline std::string token;
  testing_support::ScratchDir tmp{"real"};

  static void SetUpTestSuite() {
    cluster = std::make_unique<real::Cluster>(real::ClusterOptions{.nodes = 4, .notReady = {"node-4"}});
    if (!cluster->up()) return;
    // What an operator runs; server-side field validation is strict.
    auto r = cluster->kubectl({"apply", "--validate=strict", "-k", kDeployDir});
    if (!r.ok()) ADD_FAILURE() << r.out << r.err;
    auto t = cluster->kubectl({"create", "token", "pod-rebalancer", "-n", "pod-rebalancer", "--duration", "2h"});
    if (!t.ok()) ADD_FAILURE() << t.err;
    token = t.out.substr(0, t.out.find_last_not_of("\n") + 1);
  }
  static void TearDownTestSuite() { cluster.reset(); }

  void SetUp() override { ASSERT_TRUE(cluster->up()) << cluster->error(); }

  // Managed pods 6/3/3, created a second apart (so "newest" never ties), in
  // the namespaces that do not have theirs.
  void placePods() {
    for (size_t i = 0; i < kPlacement.size(); ++i) {
      std::string ns = "ns-" + std::to_string(i);
      if (cluster->kubectl({"get", "pod", "-n", ns, "minio-pod-0"}).ok()) continue;
      auto r = cluster->apply(real::managedPodManifest(ns, kPlacement[i]));
      ASSERT_TRUE(r.ok()) << r.err;
      std::this_thread::sleep_for(1100ms);
    }
  }

  std::set<std::string> podsLeft() const {
    std::set<std::string> out;
    // Pods being deleted (a deletionTimestamp) count as gone.
    auto r = cluster->kubectl({"get", "pods", "-A", "--field-selector", "metadata.name=minio-pod-0", "-o",
                               "jsonpath={range .items[*]}{.metadata.namespace} {.metadata.deletionTimestamp}\n{end}"});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line.back() == ' ') out.insert(line.substr(0, line.size() - 1));
    return out;
  }

  std::unique_ptr<Child> startController() {
    std::ofstream(tmp.path() + "/kubeconfig")
        << testing_support::controllerKubeconfig(cluster->apiUrl(), cluster->value("CA_FILE"), token);
    RunOptions opts;
    opts.args = {"pod-rebalancer", "-kubeconfig=" + tmp.path() + "/kubeconfig", "-max-pod-cnt=3"};
    opts.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    return std::make_unique<Child>(POD_REBALANCER_BIN, opts);
  }

  // The server's own answer to the account for a request, as kubectl prints it.
  std::string forbiddenMessage(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"--token", token, "--kubeconfig", "/dev/null", "--server", cluster->apiUrl(),
                                    "--certificate-authority", cluster->value("CA_FILE")};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions o;
    o.args = {"kubectl"};
    o.args.insert(o.args.end(), all.begin(), all.end());
    o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", tmp.path()}};
    auto r = testing_support::run(cluster->value("BIN") + "/kubectl", o);
    const std::string prefix = "Error from server (Forbidden): ";
    auto at = r.err.find(prefix);
    if (at == std::string::npos) return "(kubectl got no Forbidden answer: " + r.err + ")";
    auto msg = r.err.substr(at + prefix.size());
    return msg.substr(0, msg.find('\n'));
  }

  int forbiddenAnswers() const {
    int n = 0;
    for (const auto& e : cluster->audit())
      if (e.user == kAccount && e.code == 403) ++n;
    return n;
  }
};

TEST_F(Deploy, DeploymentIsAdmittedUnderRestrictedAndRuns) {
  auto ns = cluster->kubectl({"get", "namespace", "pod-rebalancer", "-o",
                              "jsonpath={.metadata.labels.pod-security\\.kubernetes\\.io/enforce}"});
  EXPECT_EQ(ns.out, "restricted");
  ASSERT_TRUE(real::waitUntil(
      [&] {
        auto r = cluster->kubectl({"get", "pods", "-n", "pod-rebalancer", "-l", "app.kubernetes.io/name=pod-rebalancer",
                                   "-o", "jsonpath={.items[*].status.phase} {.items[*].spec.nodeName}"});
        return r.out.rfind("Running node-", 0) == 0;
      },
      90s))
      << cluster->kubectl({"get", "events", "-n", "pod-rebalancer"}).out;
  // Nothing in the namespace was refused or warned about by Pod Security.
  auto events = cluster->kubectl({"get", "events", "-n", "pod-rebalancer", "-o", "jsonpath={.items[*].message}"});
  EXPECT_EQ(events.out.find("violate PodSecurity"), std::string::npos) << events.out;
  auto dry = cluster->kubectl({"apply", "--dry-run=server", "-k", kDeployDir});
  EXPECT_TRUE(dry.ok()) << dry.err;
  EXPECT_EQ(dry.err.find("Warning"), std::string::npos) << dry.err;
}

TEST_F(Deploy, ShippedRoleRebalancesWithoutA403) {
  placePods();
  int before = forbiddenAnswers();
  auto controller = startController();
  auto left = [](std::initializer_list<int> gone) {
    std::set<std::string> out;
    for (int i = 0; i < 12; ++i)
      if (std::find(gone.begin(), gone.end(), i) == gone.end()) out.insert("ns-" + std::to_string(i));
    return out;
  };
  cluster->touchNode("node-2");
  ASSERT_TRUE(real::waitUntil([&] { return podsLeft() == left({4, 5}); }, 60s)) << controller->stderrSoFar();
  cluster->setNodeReady("node-4", true);
  ASSERT_TRUE(real::waitUntil([&] { return podsLeft() == left({3, 4, 5}); }, 60s)) << controller->stderrSoFar();
  EXPECT_EQ(forbiddenAnswers(), before);
  for (const auto& l : testing_support::programLogLines(controller->stderrSoFar()))
    EXPECT_EQ(l.rfind("error:", 0), std::string::npos) << l;
  cluster->setNodeReady("node-4", false);
}

// The shipped ClusterRole with one rule or verb taken out: the controller's
// own line carries the server's Forbidden message, word for word.
TEST_F(Deploy, EachMissingRuleShowsTheServersForbiddenMessage) {
  struct Case {
    const char* what;
    std::function<void(YAML::Node& rules)> edit;
    std::vector<std::string> request;  // the same request by kubectl, for the server's message
    std::function<std::string(const std::string& message)> line;  // the expected line
  };
  using testing_support::dropRule;
  using testing_support::dropVerb;
  auto program = [](const std::string& prefix) {
    return [prefix](const std::string& m) { return prefix + quoted(m); };
  };
  // (A rule left without verbs is refused by the server's validation, so the
  // only verb of the namespaces rule goes with its rule.)
  // Refused lists or watches of nodes stop the watch itself: the client's
  // diagnostic line "...: Failed to watch <type>: [failed to list <type>: ]<message>".
  auto diagnostic = [](const std::string& m) { return m; };
  const std::vector<Case> cases = {
      {"nodes list", dropVerb(0, "list"), {"get", "nodes"}, diagnostic},
      {"nodes watch", dropVerb(0, "watch"), {"get", "--raw", "/api/v1/nodes?watch=true&timeoutSeconds=1"}, diagnostic},
      {"namespaces rule", dropRule(1), {"get", "namespaces"}, program("error: Get namespace list error: ")},
      // node-1's newest pod is ns-5's; the refusal names its namespace.
      {"pods delete", dropVerb(2, "delete"), {"delete", "--dry-run=server", "pod", "-n", "ns-5", "minio-pod-0"},
       program("error: Delete ns:ns-5 pod minio-pod-0 error: ")},
  };
  auto shows = [](const std::string& stderrText, const std::string& want, bool diag) {
    if (!diag) {
      for (const auto& l : testing_support::programLogLines(stderrText))
        if (l == want) return true;
      return false;
    }
    std::istringstream in(stderrText);
    for (std::string line; std::getline(in, line);)
      if (line.find("Failed to watch") != std::string::npos && line.size() >= want.size() + 2 &&
          line.compare(line.size() - want.size() - 2, std::string::npos, ": " + want) == 0)
        return true;
    return false;
  };

  YAML::Node shipped = YAML::LoadFile(kDeployDir + "/clusterrole.yaml");
  ASSERT_EQ(shipped["rules"].size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    placePods();
    YAML::Node role = YAML::LoadFile(kDeployDir + "/clusterrole.yaml");
    YAML::Node rules = role["rules"];
    c.edit(rules);
    role["rules"] = rules;
    auto applied = cluster->apply(YAML::Dump(role) + "\n");
    ASSERT_TRUE(applied.ok()) << applied.err;
    // The authorizer's cache follows the change within a moment.
    std::string message;
    ASSERT_TRUE(real::waitUntil([&] { return (message = forbiddenMessage(c.request)).rfind("(", 0) != 0; }, 20s))
        << message;
    auto controller = startController();
    std::string want = c.line(message);
    int polls = 0;
    ASSERT_TRUE(real::waitUntil(
        [&] {
          if (polls++ % 25 == 0) cluster->touchNode("node-2");  // a pass every 5 s
          return shows(controller->stderrSoFar(), want, std::string(c.what).rfind("nodes", 0) == 0);
        },
        60s))
        << "want: " << want << "\n" << controller->stderrSoFar();
    controller.reset();
  }
  // Without get, the census reads no pod and deletes nothing, silently.
  {
    SCOPED_TRACE("pods get");
    placePods();
    YAML::Node role = YAML::LoadFile(kDeployDir + "/clusterrole.yaml");
    YAML::Node rules = role["rules"];
    dropVerb(2, "get")(rules);
    role["rules"] = rules;
    ASSERT_TRUE(cluster->apply(YAML::Dump(role) + "\n").ok());
    ASSERT_TRUE(real::waitUntil([&] { return forbiddenMessage({"get", "pod", "-n", "ns-0", "minio-pod-0"}).rfind("(", 0) != 0; }, 20s));
    int before = forbiddenAnswers();
    auto controller = startController();
    cluster->touchNode("node-2");
    ASSERT_TRUE(real::waitUntil([&] { return forbiddenAnswers() >= before + 12; }, 60s)) << controller->stderrSoFar();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(podsLeft().size(), kPlacement.size());
    EXPECT_EQ(testing_support::programLogLines(controller->stderrSoFar()), std::vector<std::string>{});
  }
  ASSERT_TRUE(cluster->kubectl({"apply", "-f", kDeployDir + "/clusterrole.yaml"}).ok());
  // The shipped role in force again before another case starts a controller.
  ASSERT_TRUE(real::waitUntil(
      [&] { return forbiddenMessage({"get", "pod", "-n", "ns-0", "minio-pod-0"}).rfind("(", 0) == 0; }, 20s));
}

}  // namespace

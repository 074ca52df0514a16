// The ClusterRole we ship, enforced by the fake API server: the built binary
// does a whole rebalancing with it, and fails visibly without any one of its
// pieces. And the deploy/ manifests are well formed and render together.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/control_plane_programs.h"
#include "testing/controller_kubeconfig.h"
#include "testing/controller_setup.h"
#include "testing/fake_api_rbac.h"
#include "testing/fake_api_server.h"
#include "testing/role_edits.h"
#include "testing/subprocess.h"
#include "testing/test_certs.h"
#include "testing/test_secrets.h"
#include "testing/wait_until.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::Child;
using testing_support::RunOptions;
using testing_support::numberedNodes;

constexpr const char* kToken = testing_support::kSecretRbacToken;
const std::string kDeployDir = std::string(TEST_SOURCE_DIR) + "/../deploy";
const std::string kRoleFile = kDeployDir + "/clusterrole.yaml";

using testing_support::waitUntil;

struct Outcome {
  bool serverStarted = false;
  std::vector<std::string> forbidden;  // messages of the 403 answers
  std::vector<std::string> deleted;    // namespaces whose managed pod is gone
  std::string log;
};

// Three Ready nodes and node-4 not yet; six managed pods on node-1, three on
// each other Ready node. A node change brings a pass that deletes ns-5's and
// ns-4's pods; node-4 turning Ready brings one that deletes ns-3's. A step
// stops waiting as soon as a request was refused.
Outcome runRebalancing(const std::string& roleFile) {
  Outcome out;
  fake::ServerOptions o = testing_support::tlsServerOptions(kToken);
  o.clusterRoleFile = roleFile;
  fake::FakeApiServer server(o);
  if (!(out.serverStarted = server.start())) return out;
  for (const auto& node : numberedNodes(3, 1)) server.addNode(node);
  const std::vector<std::string> nodes = {"node-1", "node-1", "node-1", "node-1", "node-1", "node-1",
                                          "node-2", "node-2", "node-2", "node-3", "node-3", "node-3"};
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::string ns = "ns-" + std::to_string(i);
    server.addNamespace(ns);
    server.addPod(ns, "minio-pod-0", nodes[i], "2024-05-01T10:00:" + std::string(i < 10 ? "0" : "") +
                                                   std::to_string(i) + "Z");
  }
  server.addNamespace("kube-system");  // no managed pod here

  testing_support::ScratchDir dir{"rbac"};
  std::ofstream(dir.path() + "/kubeconfig")
      << testing_support::controllerKubeconfig(server.url(), testing_support::testCerts().caFile, kToken);
  RunOptions opts = testing_support::controllerRunOptions(dir.path() + "/kubeconfig", 3);
  Child child(POD_REBALANCER_BIN, opts);

  auto refused = [&] { return !server.forbidden().empty(); };
  auto gone = [&](std::initializer_list<const char*> nss) {
    for (auto ns : nss)
      if (server.hasPod(ns, "minio-pod-0")) return false;
    return true;
  };
  // Watching (its stream open, so the changes below arrive as events) or
  // refused: a refused watch never opens a stream.
  waitUntil([&] { return server.openWatches() > 0 || refused(); }, 20s);
  server.touchNode("node-2");
  waitUntil([&] { return refused() || gone({"ns-5", "ns-4"}); }, 10s);
  server.setNode({"node-4"});
  waitUntil([&] { return refused() || gone({"ns-3"}); }, 10s);

  out.forbidden = server.forbidden();
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!server.hasPod("ns-" + std::to_string(i), "minio-pod-0")) out.deleted.push_back("ns-" + std::to_string(i));
  out.log = child.stderrSoFar();
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(ShippedRole, IsEnoughForAWholeRebalancing) {
  Outcome out = runRebalancing(kRoleFile);
  ASSERT_TRUE(out.serverStarted);
  EXPECT_EQ(out.forbidden, std::vector<std::string>{}) << out.log;
  EXPECT_EQ(out.deleted, (std::vector<std::string>{"ns-3", "ns-4", "ns-5"})) << out.log;
  EXPECT_EQ(out.log.find("level=error"), std::string::npos) << out.log;
}

// The shipped role with one piece taken out (or, for the pod name, changed).
// Each variant must get a request refused and leave the work undone.
TEST(ShippedRole, EveryPieceIsNeeded) {
  struct Case {
    const char* what;
    std::function<void(YAML::Node& rules)> edit;
    std::string refused;  // part of the expected 403 message
  };
  using testing_support::dropRule;
  using testing_support::dropVerb;
  const std::string nodesList = "cannot list resource \"nodes\" in API group \"\" at the cluster scope";
  const std::string nsList = "cannot list resource \"namespaces\" in API group \"\" at the cluster scope";
  const std::string podGet = "pods \"minio-pod-0\" is forbidden: User "
                             "\"system:serviceaccount:pod-rebalancer:pod-rebalancer\" cannot get resource \"pods\" "
                             "in API group \"\" in the namespace \"";
  const std::vector<Case> cases = {
      {"rule for nodes", dropRule(0), nodesList},
      {"rule for namespaces", dropRule(1), nsList},
      {"rule for pods", dropRule(2), podGet},
      {"nodes list", dropVerb(0, "list"), nodesList},
      {"nodes watch", dropVerb(0, "watch"), "cannot watch resource \"nodes\" in API group \"\" at the cluster scope"},
      {"pods get", dropVerb(2, "get"), podGet},
      {"pods delete", dropVerb(2, "delete"), "cannot delete resource \"pods\" in API group \"\" in the namespace \"ns-"},
      {"pod name", [](YAML::Node& rules) { rules[2]["resourceNames"][0] = "minio-pod-1"; }, podGet},
  };
  // The indexes above assume the shipped order.
  YAML::Node shipped = YAML::LoadFile(kRoleFile);
  ASSERT_EQ(shipped["rules"].size(), 3u);
  ASSERT_EQ(shipped["rules"][0]["resources"][0].as<std::string>(), "nodes");
  ASSERT_EQ(shipped["rules"][1]["resources"][0].as<std::string>(), "namespaces");
  ASSERT_EQ(shipped["rules"][2]["resources"][0].as<std::string>(), "pods");

  testing_support::ScratchDir dir{"rbac"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    YAML::Node role = YAML::LoadFile(kRoleFile);
    YAML::Node rules = role["rules"];
    c.edit(rules);
    role["rules"] = rules;
    const std::string file = dir.path() + "/role.yaml";
    std::ofstream(file) << YAML::Dump(role) << "\n";
    Outcome out = runRebalancing(file);
    ASSERT_TRUE(out.serverStarted);
    ASSERT_FALSE(out.forbidden.empty()) << out.log;
    EXPECT_NE(joined(out.forbidden).find(c.refused), std::string::npos) << joined(out.forbidden);
    EXPECT_NE(out.deleted, (std::vector<std::string>{"ns-3", "ns-4", "ns-5"})) << out.log;
  }
}

// A rule left without verbs is refused, as the API server's validation
// refuses it, rather than taken to allow nothing.
TEST(ShippedRole, RuleWithoutVerbsIsInvalid) {
  YAML::Node role = YAML::LoadFile(kRoleFile);
  role["rules"][1]["verbs"] = YAML::Node(YAML::NodeType::Sequence);
  auto load = fake::parseClusterRole(YAML::Dump(role));
  EXPECT_FALSE(load.role);
  EXPECT_EQ(load.error, "The ClusterRole \"pod-rebalancer\" is invalid: rules[1].verbs: Required value: verbs must "
                        "contain at least one value");
}

// Nothing beyond what the controller does: other pods, other verbs and
// other resources are refused under the shipped role.
TEST(ShippedRole, AllowsNothingElse) {
  fake::ClusterRoleLoad load = fake::loadClusterRole(kRoleFile);
  ASSERT_TRUE(load.role) << load.error;
  struct Case {
    const char* method;
    std::vector<std::string> path;
    bool watch;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"GET", {"api", "v1", "nodes"}, false, true},
      {"GET", {"api", "v1", "nodes"}, true, true},
      {"GET", {"api", "v1", "namespaces"}, false, true},
      {"GET", {"api", "v1", "namespaces", "a", "pods", "minio-pod-0"}, false, true},
      {"DELETE", {"api", "v1", "namespaces", "a", "pods", "minio-pod-0"}, false, true},
      {"GET", {"api", "v1", "nodes", "node-1"}, false, false},
      {"PATCH", {"api", "v1", "nodes", "node-1"}, false, false},
      {"GET", {"api", "v1", "namespaces"}, true, false},
      {"GET", {"api", "v1", "namespaces", "a"}, false, false},
      {"GET", {"api", "v1", "namespaces", "a", "pods"}, false, false},
      {"GET", {"api", "v1", "namespaces", "a", "pods", "minio-pod-1"}, false, false},
      {"DELETE", {"api", "v1", "namespaces", "a", "pods", "other"}, false, false},
      {"DELETE", {"api", "v1", "namespaces", "a", "pods"}, false, false},
      {"PUT", {"api", "v1", "namespaces", "a", "pods", "minio-pod-0"}, false, false},
      {"GET", {"api", "v1", "namespaces", "a", "pods", "minio-pod-0", "log"}, false, false},
      {"POST", {"api", "v1", "namespaces", "a", "pods"}, false, false},
      {"GET", {"api", "v1", "namespaces", "a", "secrets", "minio-pod-0"}, false, false},
  };
  for (const auto& c : cases) {
    std::string where = c.method;
    for (const auto& s : c.path) where += "/" + s;
    SCOPED_TRACE(where + (c.watch ? "?watch=true" : ""));
    auto a = fake::rbacAttributes(c.method, c.path, c.watch);
    ASSERT_TRUE(a);
    EXPECT_EQ(fake::allows(*load.role, *a), c.allowed);
  }
  // Discovery is open to everybody.
  EXPECT_FALSE(fake::rbacAttributes("GET", {"api"}, false));
  EXPECT_FALSE(fake::rbacAttributes("GET", {"version"}, false));
}

TEST(Manifests, AreWellFormedAndAllListed) {
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(kDeployDir))
    if (e.path().extension() == ".yaml" && e.path().filename() != "kustomization.yaml")
      files.insert(e.path().filename().string());
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    YAML::Node doc;
    ASSERT_NO_THROW(doc = YAML::LoadFile(kDeployDir + "/" + f));
    ASSERT_TRUE(doc.IsMap());
    for (const char* key : {"apiVersion", "kind"})
      EXPECT_TRUE(doc[key] && doc[key].IsScalar() && !doc[key].as<std::string>().empty()) << key;
    EXPECT_TRUE(doc["metadata"] && doc["metadata"]["name"] && !doc["metadata"]["name"].as<std::string>().empty());
  }
  YAML::Node k = YAML::LoadFile(kDeployDir + "/kustomization.yaml");
  EXPECT_EQ(k["kind"].as<std::string>(), "Kustomization");
  std::set<std::string> listed;
  for (const auto& r : k["resources"]) EXPECT_TRUE(listed.insert(r.as<std::string>()).second) << "twice";
  EXPECT_EQ(listed, files);
}

TEST(Manifests, RenderWithKustomize) {
  std::string error;
  const std::string bin = testing_support::controlPlaneBin(error);  // kubectl of the real control plane
  ASSERT_FALSE(bin.empty()) << error;
  testing_support::ScratchDir home{"rbac"};
  RunOptions opts;
  opts.args = {"kubectl", "kustomize", kDeployDir};
  opts.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path()}};
  opts.timeout = 60s;
  auto res = testing_support::run(bin + "/kubectl", opts);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::vector<YAML::Node> docs;
  ASSERT_NO_THROW(docs = YAML::LoadAll(res.out));
  std::set<std::string> rendered, want;
  for (const auto& d : docs) rendered.insert(d["kind"].as<std::string>() + "/" + d["metadata"]["name"].as<std::string>());
  for (const auto& r : YAML::LoadFile(kDeployDir + "/kustomization.yaml")["resources"]) {
    YAML::Node d = YAML::LoadFile(kDeployDir + "/" + r.as<std::string>());
    want.insert(d["kind"].as<std::string>() + "/" + d["metadata"]["name"].as<std::string>());
  }
  EXPECT_EQ(rendered, want);
}

}  // namespace

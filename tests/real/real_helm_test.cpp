// The Helm chart on a real cluster, as operators use it: `helm install` into a
// fresh cluster is admitted under the restricted Pod Security level without a
// warning and its pod runs on a kwok node, an upgrade rolls the new flag out,
// and `helm uninstall` leaves the cluster as it found it. Once with the
// namespace the chart creates, once in a namespace the operator prepared, and
// once with the values of an operator who brings their own ServiceAccount,
// pull secret and proxy.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/real/real_cluster.h"
#include "testing/control_plane_programs.h"
#include "testing/subprocess.h"

namespace {

using namespace std::chrono_literals;

const std::string kChart = real::deployDir() + "/helm/pod-rebalancer";

struct HelmRelease : testing::Test {
  static inline std::unique_ptr<real::Cluster> cluster;
  static inline std::string helmProgram, helmError;
  testing_support::ScratchDir home{"real"};

  static void SetUpTestSuite() {
    helmProgram = testing_support::helmBin(helmError);
    if (!helmProgram.empty()) helmProgram += "/helm";
    cluster = std::make_unique<real::Cluster>(real::ClusterOptions{.nodes = 2});
  }
  static void TearDownTestSuite() { cluster.reset(); }

  void SetUp() override {
    ASSERT_FALSE(helmProgram.empty()) << helmError;
    ASSERT_TRUE(cluster->up()) << cluster->error();
    // A namespace an earlier case deleted is gone before a case's snapshot,
    // whatever the order.
    ASSERT_TRUE(real::waitUntil(
        [&] {
          auto r = cluster->kubectl({"get", "namespaces", "-o",
                                     "jsonpath={.items[?(@.status.phase==\"Terminating\")].metadata.name}"});
          return r.ok() && r.out.empty();
        },
        120s));
  }

  real::KubectlResult helm(const std::vector<std::string>& args) const {
    return cluster->helm(helmProgram, home.path(), args, 120s);
  }

  std::set<std::string> objects() const { return cluster->objects(); }

  // The controller's pod in `ns` runs on a kwok node with `flag`.
  void expectRunning(const std::string& ns, const std::string& flag) const {
    std::string seen;
    EXPECT_TRUE(real::waitUntil(
        [&] {
          seen = cluster->kubectl({"get", "pods", "-n", ns, "-l", "app.kubernetes.io/name=pod-rebalancer", "-o",
                                   "jsonpath={.items[*].status.phase} {.items[*].spec.nodeName} "
                                   "{.items[*].spec.containers[0].args[0]}"})
                     .out;
          return seen == "Running node-1 " + flag || seen == "Running node-2 " + flag;
        },
        90s))
        << seen << "\n" << cluster->kubectl({"get", "events", "-n", ns}).out;
  }

  // The namespace enforces restricted: a pod without the chart's security
  // settings (admitted under baseline) is refused there.
  void expectEnforced(const std::string& ns) const {
    auto label = cluster->kubectl({"get", "namespace", ns, "-o",
                                   "jsonpath={.metadata.labels.pod-security\\.kubernetes\\.io/enforce}"});
    EXPECT_EQ(label.out, "restricted");
    auto pod = cluster->kubectl({"run", "plain", "-n", ns, "--image=registry.example/c:1", "--dry-run=server"});
    EXPECT_FALSE(pod.ok());
    EXPECT_NE(pod.err.find("violates PodSecurity \"restricted:latest\""), std::string::npos) << pod.err;
  }

  // Helm said nothing on stderr: no admission warning, nothing refused.
  static void expectQuiet(const real::KubectlResult& r) {
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_EQ(r.err, "");
  }
};

TEST_F(HelmRelease, InstallsUnderRestrictedAndUninstallsToNothing) {
  const auto before = objects();
  // The README's line: the release's record goes to Helm's default
  // namespace, the chart creates its own.
  auto install = helm({"install", "pod-rebalancer", kChart});
  expectQuiet(install);
  EXPECT_NE(install.out.find("STATUS: deployed"), std::string::npos) << install.out;
  // The notes Helm prints tell what a start does, and how to preview it.
  EXPECT_NE(install.out.find("Every start (this one, each restart of its pod, each upgrade) takes a census"),
            std::string::npos) << install.out;
  EXPECT_NE(install.out.find("kubectl pod-rebalancer preview -max-pod-cnt=3"), std::string::npos) << install.out;
  expectEnforced("pod-rebalancer");
  expectRunning("pod-rebalancer", "-max-pod-cnt=3");
  const auto installed = objects();
  for (const auto& o : {"Namespace <none> pod-rebalancer", "ServiceAccount pod-rebalancer pod-rebalancer",
                        "ClusterRole <none> pod-rebalancer", "ClusterRoleBinding <none> pod-rebalancer",
                        "Deployment pod-rebalancer pod-rebalancer"})
    EXPECT_TRUE(installed.count(o)) << o;

  expectQuiet(helm({"upgrade", "pod-rebalancer", kChart, "--set", "maxPodCnt=5"}));
  expectRunning("pod-rebalancer", "-max-pod-cnt=5");  // Recreate: the old pod is gone first
  expectEnforced("pod-rebalancer");
  auto events = cluster->kubectl({"get", "events", "-n", "pod-rebalancer", "-o", "jsonpath={.items[*].message}"});
  EXPECT_EQ(events.out.find("PodSecurity"), std::string::npos) << events.out;

  expectQuiet(helm({"uninstall", "pod-rebalancer"}));
  // The namespace terminates once kwok has confirmed its pod's deletion.
  for (const auto& d : cluster->objectsBackTo(before, 120s)) ADD_FAILURE() << d;
}

TEST_F(HelmRelease, InANamespaceOfTheOperatorsOwn) {
  ASSERT_TRUE(cluster->kubectl({"create", "namespace", "tenant-a"}).ok());
  ASSERT_TRUE(cluster->kubectl({"label", "namespace", "tenant-a", "pod-security.kubernetes.io/enforce=restricted",
                                "pod-security.kubernetes.io/warn=restricted"})
                  .ok());
  // What the control plane adds to a new namespace, before the snapshot.
  ASSERT_TRUE(real::waitUntil(
      [&] {
        return cluster->kubectl({"get", "-n", "tenant-a", "serviceaccount/default", "configmap/kube-root-ca.crt"}).ok();
      },
      30s));
  const auto before = objects();
  expectQuiet(helm({"install", "pod-rebalancer", kChart, "-n", "tenant-a", "--set", "namespace.create=false"}));
  expectEnforced("tenant-a");
  expectRunning("tenant-a", "-max-pod-cnt=3");
  auto binding = cluster->kubectl({"get", "clusterrolebinding", "pod-rebalancer", "-o",
                                   "jsonpath={.subjects[0].namespace}"});
  EXPECT_EQ(binding.out, "tenant-a");

  expectQuiet(helm({"uninstall", "pod-rebalancer", "-n", "tenant-a"}));
  // The namespace stays, emptied of ours.
  for (const auto& d : cluster->objectsBackTo(before, 120s)) ADD_FAILURE() << d;
  cluster->kubectl({"delete", "namespace", "tenant-a", "--wait=false"});
}

// The values an operator of a managed platform sets: a ServiceAccount and a
// pull secret of theirs, a proxy, their labels, user IDs left to the
// platform. Still admitted under restricted without a warning, running, and
// gone again on uninstall with the operator's own objects left.
TEST_F(HelmRelease, WithAnOperatorsValues) {
  const std::string ns = "tenant-b";
  ASSERT_TRUE(cluster->kubectl({"create", "namespace", ns}).ok());
  ASSERT_TRUE(cluster->kubectl({"label", "namespace", ns, "pod-security.kubernetes.io/enforce=restricted",
                                "pod-security.kubernetes.io/warn=restricted"})
                  .ok());
  ASSERT_TRUE(cluster->kubectl({"create", "serviceaccount", "ops-controller", "-n", ns}).ok());
  ASSERT_TRUE(cluster->kubectl({"create", "secret", "docker-registry", "regcred", "-n", ns,
                                "--docker-server=registry.mycorp.example", "--docker-username=ops",
                                "--docker-password=not-a-secret"})
                  .ok());
  ASSERT_TRUE(real::waitUntil(
      [&] { return cluster->kubectl({"get", "-n", ns, "serviceaccount/default", "configmap/kube-root-ca.crt"}).ok(); },
      30s));
  const auto before = objects();
  expectQuiet(helm({"install", "pod-rebalancer", kChart, "-n", ns, "--set",
                    "namespace.create=false,serviceAccount.create=false,serviceAccount.name=ops-controller,"
                    "image.repository=registry.mycorp.example/pod-rebalancer,imagePullSecrets[0].name=regcred,"
                    "env[0].name=HTTPS_PROXY,env[0].value=http://proxy.mycorp.example:3128,podLabels.tier=control,"
                    "podSecurityContext.runAsUser=null,podSecurityContext.runAsGroup=null"}));
  expectEnforced(ns);
  expectRunning(ns, "-max-pod-cnt=3");
  auto pod = cluster->kubectl({"get", "pods", "-n", ns, "-l", "app.kubernetes.io/instance=pod-rebalancer", "-o",
                               "jsonpath={.items[0].spec.serviceAccountName} {.items[0].spec.imagePullSecrets[0].name} "
                               "{.items[0].spec.containers[0].env[0].value} {.items[0].metadata.labels.tier} "
                               "{.items[0].spec.containers[0].image} [{.items[0].spec.securityContext.runAsUser}]"});
  EXPECT_EQ(pod.out, "ops-controller regcred http://proxy.mycorp.example:3128 control "
                     "registry.mycorp.example/pod-rebalancer:" + YAML::LoadFile(kChart + "/Chart.yaml")["appVersion"].as<std::string>() + " []");
  auto binding = cluster->kubectl({"get", "clusterrolebinding", "pod-rebalancer", "-o",
                                   "jsonpath={.subjects[0].namespace}/{.subjects[0].name}"});
  EXPECT_EQ(binding.out, ns + "/ops-controller");

  expectQuiet(helm({"uninstall", "pod-rebalancer", "-n", ns}));
  // The operator's ServiceAccount and Secret stay, the rest goes.
  for (const auto& d : cluster->objectsBackTo(before, 120s)) ADD_FAILURE() << d;
  cluster->kubectl({"delete", "namespace", ns, "--wait=false"});
}

}  // namespace

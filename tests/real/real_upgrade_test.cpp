// An upgrade from the first release, as an operator has it installed: the
// 0.1.0 chart and the 0.1.0 manifests (tests/real/fixtures/release-0.1.0,
// copied as released), then the README's upgrade commands word for word.
// Each leaves exactly one controller pod, running the new image with the
// release's flags. The old chart's values lack what was added since, which
// is why the README upgrades with --reset-then-reuse-values: the plain
// --reuse-values fails, and this shows it.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/real/real_cluster.h"
#include "testing/control_plane_programs.h"
#include "testing/subprocess.h"

namespace {

using namespace std::chrono_literals;

const std::string kChart = real::deployDir() + "/helm/pod-rebalancer";
const std::string kOldRelease = std::string(TEST_SOURCE_DIR) + "/fixtures/release-0.1.0";
const std::string kRegistry = "registry.mycorp.example/pod-rebalancer";

std::string appVersion() { return YAML::LoadFile(kChart + "/Chart.yaml")["appVersion"].as<std::string>(); }

struct Upgrade : testing::Test {
  static inline std::unique_ptr<real::Cluster> cluster;
  static inline std::string helmProgram, helmError;
  testing_support::ScratchDir home{"real-upgrade"};

  static void SetUpTestSuite() {
    helmProgram = testing_support::helmBin(helmError);
    if (!helmProgram.empty()) helmProgram += "/helm";
    cluster = std::make_unique<real::Cluster>(real::ClusterOptions{.nodes = 2});
  }
  static void TearDownTestSuite() { cluster.reset(); }

  void SetUp() override {
    ASSERT_TRUE(cluster->up()) << cluster->error();
    // Each case starts from a cluster without the controller: whatever ran
    // before (in any order) has been removed, its namespace included.
    ASSERT_TRUE(real::waitUntil(
        [&] { return !cluster->kubectl({"get", "namespace", "pod-rebalancer"}).ok(); }, 120s))
        << "the namespace pod-rebalancer is still there";
  }

  real::KubectlResult helm(const std::vector<std::string>& args) const {
    return cluster->helm(helmProgram, home.path(), args, 120s);
  }

  // Exactly one pod of the controller, Running with `image` and `flag`, and
  // no other pod of it (Recreate: the old one is gone, not beside it).
  void expectOnePod(const std::string& image, const std::string& flag) const {
    const std::string want = "Running " + image + " " + flag + ";";
    std::string seen;
    EXPECT_TRUE(real::waitUntil(
        [&] {
          seen = cluster->kubectl({"get", "pods", "-n", "pod-rebalancer", "-l",
                                   "app.kubernetes.io/name=pod-rebalancer", "-o",
                                   "jsonpath={range .items[*]}{.status.phase} {.spec.containers[0].image} "
                                   "{.spec.containers[0].args[0]};{end}"})
                     .out;
          return seen == want;
        },
        120s))
        << "want " << want << "\nseen " << seen << "\n"
        << cluster->kubectl({"get", "events", "-n", "pod-rebalancer"}).out;
  }
};

TEST_F(Upgrade, HelmFromTheFirstReleaseWithTheReadmesCommand) {
  auto install = helm({"install", "pod-rebalancer", kOldRelease + "/helm/pod-rebalancer", "--set",
                       "image.repository=" + kRegistry + ",maxPodCnt=4"});
  ASSERT_TRUE(install.ok()) << install.out << install.err;
  expectOnePod(kRegistry + ":latest", "-max-pod-cnt=4");

  // What the README warns of: the old values alone cannot render the chart.
  auto reuse = helm({"upgrade", "pod-rebalancer", kChart, "--reuse-values", "--set", "image.tag=" + appVersion()});
  EXPECT_FALSE(reuse.ok());
  EXPECT_NE(reuse.err.find("nil pointer"), std::string::npos) << reuse.err;

  // The README's command. The operator's own values (the registry, the
  // flag) stay; the values added since take the chart's defaults.
  auto upgrade = helm({"upgrade", "pod-rebalancer", kChart, "--reset-then-reuse-values", "--set",
                       "image.tag=" + appVersion()});
  ASSERT_TRUE(upgrade.ok()) << upgrade.out << upgrade.err;
  EXPECT_EQ(upgrade.err, "");
  expectOnePod(kRegistry + ":" + appVersion(), "-max-pod-cnt=4");
  auto account = cluster->kubectl({"get", "pods", "-n", "pod-rebalancer", "-l", "app.kubernetes.io/name=pod-rebalancer",
                                   "-o", "jsonpath={.items[0].spec.serviceAccountName}"});
  EXPECT_EQ(account.out, "pod-rebalancer");

  auto uninstall = helm({"uninstall", "pod-rebalancer"});
  EXPECT_TRUE(uninstall.ok()) << uninstall.err;
}

TEST_F(Upgrade, KustomizeFromTheFirstReleaseWithTheReadmesCommand) {
  // The operator's overlay: the release's manifests, the image pointed at
  // their registry, as `kustomize edit set image` writes it.
  auto overlay = [&](const std::string& base, const std::string& name, const std::string& tag) {
    const std::string dir = home.path() + "/overlay";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/kustomization.yaml")
        << "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\n"
        << "resources:\n- " << std::filesystem::relative(base, dir).string() << "\n"
        << "images:\n- name: " << name << "\n  newName: " << kRegistry << "\n  newTag: \"" << tag << "\"\n";
    return dir;
  };
  // 0.1.0 named its image pod-rebalancer:latest.
  auto old = cluster->kubectl({"apply", "-k", overlay(kOldRelease, "pod-rebalancer", "latest")});
  ASSERT_TRUE(old.ok()) << old.out << old.err;
  expectOnePod(kRegistry + ":latest", "-max-pod-cnt=3");

  // The README: point the new manifests' image at the registry, then apply.
  auto upgrade = cluster->kubectl(
      {"apply", "-k", overlay(real::deployDir(), "registry.example/pod-rebalancer", appVersion())});
  ASSERT_TRUE(upgrade.ok()) << upgrade.out << upgrade.err;
  expectOnePod(kRegistry + ":" + appVersion(), "-max-pod-cnt=3");

  auto removed = cluster->kubectl({"delete", "-k", home.path() + "/overlay", "--wait=false"}, 120s);
  EXPECT_TRUE(removed.ok()) << removed.err;
}

}  // namespace

// The controller's image the way operators get it onto their nodes: the
// release's OCI index of both architectures pushed with skopeo to a registry
// behind TLS and a password (Debian's docker-registry, on the real node's
// network, its certificate from the test CA, which the node's containerd is
// told to trust), and pulled by the kubelet with the credentials of an
// imagePullSecret, the pull policy left at Kubernetes' default. Installed
// with the chart and with a kustomization over deploy/, the pulled pod
// rebalances; with a wrong password it never starts and deletes nothing.
//
// Like real_pod_test: the whole program moves into a network namespace of its
// own first (every build before that), and needs root.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/real/real_cluster.h"
#include "testing/control_plane_programs.h"
#include "testing/subprocess.h"
#include "testing/test_certs.h"
#include "testing/test_secrets.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing_support::RunOptions;
using testing_support::readFile;
namespace fs = std::filesystem;

// The real node's address (controlplane_node.sh), where the registry listens.
const std::string kNodeIp = "10.99.0.1";
const std::string kRegistry = kNodeIp + ":5443";
const std::string kRepository = kRegistry + "/pod-rebalancer";
const std::string kUser = "rebalancer-puller";
const std::string kNs = "pod-rebalancer";
const std::string kSelector = "app.kubernetes.io/name=pod-rebalancer";
const std::string kChart = real::deployDir() + "/helm/pod-rebalancer";
const std::string kAccount = "system:serviceaccount:pod-rebalancer:pod-rebalancer";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The whole environment of this process: the arm64 build takes the
// compiler cache's settings from it.
std::string overlay(const std::string& dir);

std::map<std::string, std::string> inheritedEnv() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

class RealRegistry : public testing::Test {
 public:
  static inline std::unique_ptr<real::Cluster> cluster;
  static inline std::unique_ptr<testing_support::Child> registry;
  static inline std::unique_ptr<testing_support::ScratchDir> work;
  static inline std::string setupError, helmProgram, image, indexDigest;

  static testing_support::RunResult tool(const std::string& program, std::vector<std::string> args,
                                         std::chrono::milliseconds timeout = 120s) {
    RunOptions o;
    o.args = std::move(args);
    o.args.insert(o.args.begin(), program);
    // skopeo keeps the archive's layers under TMPDIR while it copies.
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", work->path()}, {"TMPDIR", work->path()}};
    o.timeout = timeout;
    return testing_support::run("/usr/bin/" + program, o);
  }

  // The arm64 program of the release, built when missing: the index holds both.
  static std::string arm64Binary() {
    const std::string binary = testing_support::sourceDir() + "/build-arm64/pod-rebalancer";
    if (access(binary.c_str(), X_OK) == 0) return binary;
    RunOptions o;
    o.args = {"bash", "-c",
              "bash scripts/setup.sh --arm64 >&2 && VARIANT=arm64 bash scripts/build.sh --target pod-rebalancer"};
    o.cwd = testing_support::sourceDir();
    o.env = inheritedEnv();
    o.timeout = 90min;
    auto r = testing_support::run("/bin/bash", o);
    if (r.exitCode != 0) setupError = "building build-arm64/pod-rebalancer failed:\n" + r.err;
    return r.exitCode == 0 ? binary : "";
  }

  // The registry's certificate, for the node's address, signed by the test CA.
  static bool makeRegistryCert(const std::string& dir) {
    const auto& ca = testing_support::testCerts();
    std::ofstream(dir + "/req.cnf") << "[req]\ndistinguished_name = dn\n[dn]\n";
    std::ofstream(dir + "/registry.ext")
        << "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage = serverAuth\nsubjectAltName = IP:" << kNodeIp << "\n";
    auto req = tool("openssl", {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-config", dir + "/req.cnf", "-subj", "/CN=registry", "-keyout", dir + "/registry.key",
                                "-out", dir + "/registry.csr"});
    auto sign = tool("openssl", {"x509", "-req", "-in", dir + "/registry.csr", "-CA", ca.caFile, "-CAkey", ca.caKeyFile,
                                 "-set_serial", "4242", "-days", "30", "-extfile", dir + "/registry.ext", "-out",
                                 dir + "/registry.crt"});
    if (req.exitCode == 0 && sign.exitCode == 0) return true;
    setupError = "the registry's certificate: " + req.err + sign.err;
    return false;
  }

  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      setupError = "the real node needs root (cgroups, mounts, the pods' network)";
      return;
    }
    for (const char* program : {"docker-registry", "skopeo", "htpasswd"})
      if (access(("/usr/bin/" + std::string(program)).c_str(), X_OK) != 0) {
        setupError = std::string("/usr/bin/") + program + " is missing: run scripts/setup.sh";
        return;
      }
    // Every build first: inside the namespace the module proxy is out of reach.
    std::string buildError;
    helmProgram = testing_support::helmBin(buildError);
    if (helmProgram.empty() || testing_support::controlPlaneBin(buildError).empty() ||
        testing_support::nodeBin(buildError).empty()) {
      setupError = buildError;
      return;
    }
    helmProgram += "/helm";
    std::string arm64 = arm64Binary();
    if (arm64.empty()) return;
    work = std::make_unique<testing_support::ScratchDir>("realregistry");
    RunOptions o;
    o.args = {"bash", testing_support::sourceDir() + "/scripts/image.sh", POD_REBALANCER_BIN, arm64};
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"IMAGE_ARCHIVE", work->path() + "/image.oci.tar"},
             {"HOME", work->path()}, {"TMPDIR", work->path()}};
    o.timeout = 600s;
    auto built = testing_support::run("/bin/bash", o);
    if (built.exitCode != 0) {
      setupError = "scripts/image.sh failed:\n" + built.err;
      return;
    }
    // Pushed as the chart's appVersion, the tag it pulls by default.
    image = kRepository + ":" + YAML::LoadFile(kChart + "/Chart.yaml")["appVersion"].as<std::string>();

    // What the registry and the node need, made before the node starts: its
    // certificate, the password file, containerd's hosts folder.
    const std::string dir = work->path();
    fs::create_directories(dir + "/certs");  // skopeo's --dest-cert-dir: the CA
    fs::copy_file(testing_support::testCerts().caFile, dir + "/certs/ca.crt");
    if (!makeRegistryCert(dir)) return;
    auto htpasswd = tool("htpasswd", {"-Bbn", kUser, testing_support::kSecretRegistryPassword});
    if (htpasswd.exitCode != 0) {
      setupError = "htpasswd failed: " + htpasswd.err;
      return;
    }
    std::ofstream(dir + "/htpasswd") << htpasswd.out;
    fs::create_directories(dir + "/hosts/" + kRegistry);
    std::ofstream(dir + "/hosts/" + kRegistry + "/hosts.toml")
        << "server = \"https://" << kRegistry << "\"\n\n[host.\"https://" << kRegistry << "\"]\n"
        << "  capabilities = [\"pull\", \"resolve\"]\n  ca = \"" << dir << "/certs/ca.crt\"\n";
    std::ofstream(dir + "/registry.yml")
        << "version: 0.1\nlog: {level: info}\n"
        << "storage: {filesystem: {rootdirectory: " << dir << "/registry-data}}\n"
        << "http:\n  addr: " << kRegistry << "\n  secret: registry-test-http-secret\n"
        << "  tls: {certificate: " << dir << "/registry.crt, key: " << dir << "/registry.key}\n"
        << "auth: {htpasswd: {realm: pod-rebalancer-test, path: " << dir << "/htpasswd}}\n";

    if (unshare(CLONE_NEWNET) != 0) {
      setupError = std::string("no network namespace of our own: ") + strerror(errno);
      return;
    }
    cluster = std::make_unique<real::Cluster>(
        real::ClusterOptions{.nodes = 3, .realNode = true, .registryHosts = dir + "/hosts"});
    if (!cluster->up()) {
      setupError = cluster->error();
      return;
    }
    if (cluster->value("NODE_IP") != kNodeIp) {
      setupError = "the real node's address is " + cluster->value("NODE_IP") + ", not " + kNodeIp +
                   " as the registry's certificate says";
      return;
    }
    RunOptions r;
    r.args = {"docker-registry", "serve", dir + "/registry.yml"};
    r.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir}};
    registry = std::make_unique<testing_support::Child>("/usr/bin/docker-registry", r);
    if (!registry->waitForStderr("listening on " + kRegistry, 30s)) {
      setupError = "the registry did not start:\n" + registry->stderrSoFar();
      return;
    }
    push();
  }

  // The README's push: the whole index, with the registry's credentials.
  static void push() {
    const std::string certs = work->path() + "/certs";
    auto copy = tool("skopeo",
                     {"copy", "--all", "--dest-creds", kUser + ":" + testing_support::kSecretRegistryPassword,
                      "--dest-cert-dir", certs, "oci-archive:" + work->path() + "/image.oci.tar", "docker://" + image},
                     300s);
    if (copy.exitCode != 0) {
      setupError = "skopeo copy failed:\n" + copy.err;
      return;
    }
    const std::string index = work->path() + "/index.json";
    auto raw = tool("skopeo", {"inspect", "--raw", "--creds", kUser + ":" + testing_support::kSecretRegistryPassword,
                               "--cert-dir", certs, "docker://" + image});
    std::ofstream(index) << raw.out;
    auto digest = tool("skopeo", {"manifest-digest", index});
    if (raw.exitCode != 0 || digest.exitCode != 0) {
      setupError = "skopeo inspect --raw failed:\n" + raw.err + digest.err;
      return;
    }
    indexDigest = trimmed(digest.out);
  }

  static void TearDownTestSuite() {
    registry.reset();  // stopped before its files go
    cluster.reset();
    work.reset();
  }

 protected:
  void SetUp() override {
    ASSERT_EQ(setupError, "");
    // An earlier case's install is gone, and so is the image it pulled: each
    // case's pod pulls from the registry.
    ASSERT_TRUE(real::waitUntil([&] { return !kubectl({"get", "namespace", kNs}).ok(); }, 150s))
        << "namespace " << kNs << " is still there";
    // Every name of it (the tag, the digest, the runtime's image ID), so
    // that its content goes too.
    std::vector<std::pair<std::string, std::string>> refs;  // name, digest
    std::set<std::string> pulled;
    std::istringstream list(nodeCtr({"images", "ls"}).out);
    for (std::string line; std::getline(list, line);) {
      std::istringstream f(line);
      std::string ref, type, digest;
      f >> ref >> type >> digest;
      refs.emplace_back(ref, digest);
      if (ref.rfind(kRepository, 0) == 0) pulled.insert(digest);
    }
    for (const auto& [ref, digest] : refs)
      if (pulled.count(digest)) {
        auto rm = nodeCtr({"images", "rm", "--sync", ref});
        ASSERT_EQ(rm.exitCode, 0) << rm.err;
      }
  }

  real::KubectlResult kubectl(const std::vector<std::string>& args) const { return cluster->kubectl(args); }

  // The node's containerd, through its own ctr.
  testing_support::RunResult nodeCtr(std::vector<std::string> args) const {
    RunOptions o;
    o.args = {"ctr", "--address", cluster->dir() + "/node/containerd.sock", "-n", "k8s.io"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"PATH", "/usr/bin:/bin"}};
    return testing_support::run(trimmed(readFile(cluster->dir() + "/node/bin")) + "/ctr", o);
  }

  void createSecret(const char* password) const {
    auto r = kubectl({"-n", kNs, "create", "secret", "docker-registry", "regcred", "--docker-server=" + kRegistry,
                      "--docker-username=" + kUser, std::string("--docker-password=") + password});
    ASSERT_TRUE(r.ok()) << r.err;
  }

  // node-1 carries 5 managed pods among 4 Ready nodes (3 of kwok's and the
  // real one), above -max-pod-cnt=3: a controller's first pass trims it to
  // its share of 2, the three newest going. Placed a second apart, so
  // "newest" never ties; an earlier case's pods go first.
  void placeCrowd() const {
    auto r = cluster->kubectl(
        {"delete", "pods", "-A", "--field-selector", "metadata.name=minio-pod-0", "--timeout=90s"}, 100s);
    ASSERT_TRUE(r.ok()) << r.err;
    for (const char* ns : {"ns-0", "ns-1", "ns-2", "ns-3", "ns-4"}) {
      auto a = cluster->apply(real::managedPodManifest(ns, "node-1"));
      ASSERT_TRUE(a.ok()) << a.err;
      std::this_thread::sleep_for(1100ms);
    }
  }

  std::set<std::string> managedPodsLeft() const {
    std::set<std::string> out;
    auto r = kubectl({"get", "pods", "-A", "--field-selector", "metadata.name=minio-pod-0", "-o",
                      "jsonpath={range .items[*]}{.metadata.namespace} {.metadata.deletionTimestamp}\n{end}"});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line.back() == ' ') out.insert(line.substr(0, line.size() - 1));
    return out;
  }

  std::string podField(const std::string& jsonpath) const {
    return kubectl({"get", "pods", "-n", kNs, "-l", kSelector, "-o", "jsonpath=" + jsonpath}).out;
  }

  std::string events(const std::string& reason) const {
    return kubectl({"get", "events", "-n", kNs, "--field-selector", "reason=" + reason, "-o",
                    "jsonpath={range .items[*]}{.message} (x{.count})\n{end}"})
        .out;
  }

  // The kustomization's order: the namespace, the secret in it, then the rest.
  void installWithKustomize(const char* password) const {
    auto ns = kubectl({"apply", "-f", real::deployDir() + "/namespace.yaml"});
    ASSERT_TRUE(ns.ok()) << ns.err;
    ASSERT_NO_FATAL_FAILURE(createSecret(password));
    auto apply = kubectl({"apply", "-k", overlay(work->path() + "/overlay")});
    ASSERT_TRUE(apply.ok()) << apply.out << apply.err;
  }

  // The kubelet's refusals, once it has tried twice.
  std::string refusedTwice() const {
    std::istringstream in(events("Failed"));
    for (std::string line; std::getline(in, line);)
      if (line.find("Failed to pull image") != std::string::npos && line.find("(x1)") == std::string::npos)
        return line;
    return "";
  }

  // The pod pulled the pushed index from the registry, runs on the real
  // node, and its first pass trims node-1.
  void expectPulledRunsAndRebalances() const {
    std::string phase;
    EXPECT_TRUE(real::waitUntil(
        [&] {
          phase = podField("{.items[*].status.phase} {.items[*].spec.nodeName}");
          return phase == "Running " + cluster->value("NODE_NAME");
        },
        180s))
        << "controller pod: " << phase << "\n"
        << kubectl({"get", "events", "-n", kNs}).out;
    // Kubernetes' default for a tag other than latest; the digest is the index's.
    EXPECT_EQ(podField("{.items[*].spec.containers[0].imagePullPolicy}"), "IfNotPresent");
    EXPECT_EQ(podField("{.items[*].status.containerStatuses[0].imageID}"), kRepository + "@" + indexDigest);
    std::string pulled = events("Pulled");
    EXPECT_NE(pulled.find("Successfully pulled image \"" + image + "\""), std::string::npos) << pulled;
    std::cerr << "[ pulled ] " << pulled;

    std::set<std::string> left;
    EXPECT_TRUE(real::waitUntil(
        [&] { return (left = managedPodsLeft()) == std::set<std::string>{"ns-0", "ns-1"}; }, 90s))
        << left.size() << " managed pods left";
    std::string logs = kubectl({"logs", "-n", kNs, "deployment/pod-rebalancer", "--tail=-1"}).out;
    for (const char* ns : {"ns-2", "ns-3", "ns-4"})
      EXPECT_NE(logs.find(std::string("msg=\"Delete ns:") + ns + " pod minio-pod-0 time:"), std::string::npos)
          << ns << " in:\n" << logs;
  }
};

// The kustomization an operator writes over deploy/: their registry's image
// and the pull secret; for this test only, the real node's taint tolerated
// and the node chosen.
std::string overlay(const std::string& dir) {
  YAML::Node deployment = YAML::LoadFile(real::deployDir() + "/deployment.yaml");
  std::string shipped = deployment["spec"]["template"]["spec"]["containers"][0]["image"].as<std::string>();
  fs::create_directories(dir);
  std::ofstream(dir + "/kustomization.yaml")
      << "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\n"
      << "resources: [" << fs::relative(real::deployDir(), dir).string() << "]\n"
      << "images:\n- name: " << shipped.substr(0, shipped.rfind(':')) << "\n  newName: " << kRepository
      << "\n  newTag: \"" << RealRegistry::image.substr(RealRegistry::image.rfind(':') + 1) << "\"\n"
      << "patches:\n- target: {kind: Deployment, name: pod-rebalancer}\n  patch: |\n"
      << "    - {op: add, path: /spec/template/spec/imagePullSecrets, value: [{name: regcred}]}\n"
      << "    - {op: add, path: /spec/template/spec/tolerations, value: "
         "[{key: pod-rebalancer.test/real-node, operator: Exists, effect: NoSchedule}]}\n"
      << "    - {op: add, path: /spec/template/spec/nodeSelector, value: {type: real}}\n";
  return dir;
}

TEST_F(RealRegistry, PushedIndexHoldsBothArchitectures) {
  auto index = YAML::LoadFile(work->path() + "/index.json");
  EXPECT_EQ(index["mediaType"].as<std::string>(""), "application/vnd.oci.image.index.v1+json");
  std::set<std::string> platforms;
  for (const auto& m : index["manifests"])
    platforms.insert(m["platform"]["os"].as<std::string>() + "/" + m["platform"]["architecture"].as<std::string>());
  EXPECT_EQ(platforms, (std::set<std::string>{"linux/amd64", "linux/arm64"}));
  // Nothing is served without the password.
  auto anonymous = tool("skopeo", {"inspect", "--raw", "--cert-dir", work->path() + "/certs", "docker://" + image});
  EXPECT_NE(anonymous.exitCode, 0);
  EXPECT_NE(anonymous.err.find("unauthorized"), std::string::npos) << anonymous.err;
}

TEST_F(RealRegistry, KustomizeInstallPullsWithTheSecretAndRebalances) {
  ASSERT_NO_FATAL_FAILURE(placeCrowd());
  ASSERT_NO_FATAL_FAILURE(installWithKustomize(testing_support::kSecretRegistryPassword));
  expectPulledRunsAndRebalances();
  auto remove = cluster->kubectl({"delete", "-k", work->path() + "/overlay", "--timeout=150s"}, 160s);
  EXPECT_TRUE(remove.ok()) << remove.err;
}

TEST_F(RealRegistry, HelmInstallPullsWithTheSecretAndRebalances) {
  auto helm = [&](const std::vector<std::string>& args) { return cluster->helm(helmProgram, work->path(), args); };
  ASSERT_NO_FATAL_FAILURE(placeCrowd());
  // The chart makes the namespace, so the secret follows the install: the
  // kubelet's next try finds it.
  auto install = helm({"install", "pod-rebalancer", kChart, "--set", "image.repository=" + kRepository, "--set",
                       "imagePullSecrets[0].name=regcred", "--set", "image.pullPolicy=", "--set",
                       "tolerations[0].key=pod-rebalancer.test/real-node", "--set", "tolerations[0].operator=Exists",
                       "--set", "tolerations[0].effect=NoSchedule", "--set", "nodeSelector.type=real"});
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  ASSERT_NO_FATAL_FAILURE(createSecret(testing_support::kSecretRegistryPassword));
  expectPulledRunsAndRebalances();
  auto uninstall = helm({"uninstall", "pod-rebalancer", "--wait", "--timeout", "150s"});
  EXPECT_EQ(uninstall.exitCode, 0) << uninstall.err;
}

TEST_F(RealRegistry, WrongPasswordLeavesThePodUnpulledAndDeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(placeCrowd());
  ASSERT_NO_FATAL_FAILURE(installWithKustomize(testing_support::kSecretRegistryWrongPassword));
  // The registry refuses the pull; the kubelet backs off and tries again.
  std::string reason;
  EXPECT_TRUE(real::waitUntil(
      [&] {
        reason = podField("{.items[*].status.containerStatuses[0].state.waiting.reason}");
        return reason == "ErrImagePull" || reason == "ImagePullBackOff";
      },
      120s))
      << "waiting: " << reason << "\n" << kubectl({"get", "events", "-n", kNs}).out;
  std::string refused;
  EXPECT_TRUE(real::waitUntil([&] { return !(refused = refusedTwice()).empty(); }, 120s))
      << "no second refused pull:\n" << events("Failed");
  EXPECT_NE(refused.find("401 Unauthorized"), std::string::npos) << refused;
  std::cerr << "[ refused ] waiting: " << reason << "\n[ refused ] " << events("Failed");

  // By its second refused pull the controller has never run: no request
  // with its pod's token, every managed pod still there.
  EXPECT_EQ(podField("{.items[*].status.containerStatuses[0].containerID}"), "");
  const std::string pod = podField("{.items[*].metadata.name}");
  ASSERT_NE(pod, "");
  for (const auto& e : cluster->audit())
    EXPECT_FALSE(e.user == kAccount && e.podName == pod) << e.verb << " " << e.uri;
  EXPECT_EQ(managedPodsLeft(), (std::set<std::string>{"ns-0", "ns-1", "ns-2", "ns-3", "ns-4"}));

  auto remove = cluster->kubectl({"delete", "-k", work->path() + "/overlay", "--timeout=150s"}, 160s);
  EXPECT_TRUE(remove.ok()) << remove.err;
}

}  // namespace

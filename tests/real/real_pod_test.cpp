// The controller as operators run it: its image, in a pod on a real node (a
// kubelet, kube-proxy and containerd beside kwok's simulated nodes), reaching
// the API server through the kubernetes Service with the token the kubelet
// mounted. Installed once with `kubectl apply -k` over deploy/ and once with
// the Helm chart; each install is admitted under restricted, rebalances,
// stops at once when deleted or rolled out, and uninstalls to nothing.
//
// The node's pod and Service addresses must never reach the machine's own
// network: the whole program moves into a network namespace of its own
// first, and the control plane and the node start in there. Needs root.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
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

namespace {

using namespace std::chrono_literals;
using testing_support::RunOptions;
using testing_support::readFile;
namespace fs = std::filesystem;

const std::string kChart = real::deployDir() + "/helm/pod-rebalancer";
const std::string kImage = "localhost/pod-rebalancer:latest";  // scripts/image.sh's tag
const std::string kNs = "pod-rebalancer";
const std::string kSelector = "app.kubernetes.io/name=pod-rebalancer";
// The pod's grace period in these installs: a controller that ignored
// SIGTERM would hold every stop for this long.
constexpr int kGraceSeconds = 120;

struct PodView {
  std::string name, phase, node, containerId;
};

// What a process of the node's containers looks like from the machine.
struct ProcessView {
  std::string uid, capEff, nsPid, rootOptions;
};

std::string statusField(const std::string& status, const std::string& key) {
  auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return "";
  auto end = status.find('\n', at + 1);
  std::string v = status.substr(at + key.size() + 2, end - at - key.size() - 2);
  v.erase(0, v.find_first_not_of(" \t"));
  return v;
}

ProcessView viewProcess(int pid) {
  ProcessView v;
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  v.uid = statusField(status, "Uid");
  v.capEff = statusField(status, "CapEff");
  v.nsPid = statusField(status, "NSpid");
  std::istringstream mounts(readFile("/proc/" + std::to_string(pid) + "/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point, options;
    f >> id >> parent >> dev >> root >> point >> options;
    if (point == "/") v.rootOptions = options;  // the last mount on / is the one seen
  }
  return v;
}

class RealNode : public testing::Test {
 public:
  static inline std::unique_ptr<real::Cluster> cluster;
  static inline std::string setupError, helmProgram;
  static inline std::unique_ptr<testing_support::ScratchDir> work;

  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      setupError = "the real node needs root (cgroups, mounts, the pods' network)";
      return;
    }
    // Every Go build first: inside the namespace the module proxy is out of reach.
    std::string buildError;
    helmProgram = testing_support::helmBin(buildError);
    if (helmProgram.empty() || testing_support::controlPlaneBin(buildError).empty() ||
        testing_support::nodeBin(buildError).empty()) {
      setupError = buildError;
      return;
    }
    helmProgram += "/helm";
    if (unshare(CLONE_NEWNET) != 0) {
      setupError = std::string("no network namespace of our own: ") + strerror(errno);
      return;
    }
    work = std::make_unique<testing_support::ScratchDir>("realpod");
    RunOptions o;
    o.args = {"bash", testing_support::sourceDir() + "/scripts/image.sh", POD_REBALANCER_BIN};
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"IMAGE_ARCHIVE", work->path() + "/image.tar"},
             {"HOME", work->path()}};
    o.timeout = 300s;
    auto image = testing_support::run("/bin/bash", o);
    if (image.exitCode != 0) {
      setupError = "scripts/image.sh failed:\n" + image.err;
      return;
    }
    cluster = std::make_unique<real::Cluster>(real::ClusterOptions{
        .nodes = 4, .notReady = {"node-4"}, .realNode = true, .images = {work->path() + "/image.tar"}});
    if (!cluster->up()) setupError = cluster->error();
  }
  static void TearDownTestSuite() {
    cluster.reset();
    work.reset();
  }

 protected:
  void SetUp() override { ASSERT_EQ(setupError, ""); }

  real::KubectlResult kubectl(const std::vector<std::string>& args) const { return cluster->kubectl(args); }

  // The controller's pods that are not being deleted.
  std::vector<PodView> controllerPods(const std::string& ns) const {
    auto r = kubectl({"get", "pods", "-n", ns, "-l", kSelector, "-o",
                      "jsonpath={range .items[*]}{.metadata.name} {.status.phase} {.spec.nodeName} "
                      "{.metadata.deletionTimestamp}|{.status.containerStatuses[0].containerID}\n{end}"});
    std::vector<PodView> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      auto bar = line.find('|');
      std::istringstream f(line.substr(0, bar));
      PodView p;
      std::string deleting;
      f >> p.name >> p.phase >> p.node >> deleting;
      if (!deleting.empty()) continue;
      p.containerId = line.substr(bar + 1);
      if (p.containerId.rfind("containerd://", 0) == 0) p.containerId.erase(0, 13);
      out.push_back(p);
    }
    return out;
  }

  // Waits for exactly one controller pod, Running on the real node, other
  // than `previous`.
  PodView waitRunning(const std::string& ns, const std::string& previous = "") const {
    PodView seen;
    bool ok = real::waitUntil(
        [&] {
          auto pods = controllerPods(ns);
          if (pods.size() != 1) return false;
          seen = pods[0];
          return seen.name != previous && seen.phase == "Running" && seen.node == cluster->value("NODE_NAME") &&
                 !seen.containerId.empty();
        },
        120s);
    EXPECT_TRUE(ok) << "controller pod: " << seen.name << " " << seen.phase << " on " << seen.node << "\n"
                    << kubectl({"get", "events", "-n", ns}).out;
    return seen;
  }

  // The node's cgroups in the hierarchy that holds every process of it (the
  // unified one, or v1's pids): its programs, shims and containers.
  std::string nodeCgroup() const {
    std::string dir = readFile(cluster->dir() + "/node/cgroup-dir");
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    return dir;
  }

  // The pid of a container's first process, found in the node's cgroups.
  int containerPid(const std::string& containerId) const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(nodeCgroup(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory() && it->path().filename() == containerId) {
        std::istringstream procs(readFile(it->path().string() + "/cgroup.procs"));
        int pid = 0;
        if (procs >> pid) return pid;
      }
    }
    return 0;
  }

  // Processes of the node's containers running this controller.
  int controllerProcesses() const {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(nodeCgroup() + "/kubepods", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != "cgroup.procs") continue;
      std::istringstream procs(readFile(it->path().string()));
      for (int pid; procs >> pid;)
        if (readFile("/proc/" + std::to_string(pid) + "/comm") == "pod-rebalancer\n") ++n;
    }
    return n;
  }

  // The pod as the runtime made it: PID 1 of its namespace, user 65532, no
  // capabilities, a read-only root; and its requests carry the token the
  // kubelet mounted for this very pod.
  void expectRunsAsOperatorsExpect(const PodView& pod, const std::string& ns) const {
    int pid = containerPid(pod.containerId);
    ASSERT_GT(pid, 0) << "no process for container " << pod.containerId;
    auto p = viewProcess(pid);
    EXPECT_EQ(p.uid, "65532\t65532\t65532\t65532");
    EXPECT_EQ(p.capEff, "0000000000000000");
    EXPECT_EQ(p.nsPid.substr(p.nsPid.find_last_of(" \t") + 1), "1") << p.nsPid;
    EXPECT_EQ(p.rootOptions.substr(0, 3), "ro,") << p.rootOptions;
    auto volume = kubectl({"get", "pod", "-n", ns, pod.name, "-o",
                           "jsonpath={.spec.volumes[0].projected.sources[0].serviceAccountToken.path}"});
    EXPECT_EQ(volume.out, "token");
    const std::string account = "system:serviceaccount:" + ns + ":pod-rebalancer";
    EXPECT_TRUE(real::waitUntil(
        [&] {
          for (const auto& e : cluster->audit())
            if (e.user == account && e.podName == pod.name && e.uri.rfind("/api/v1/nodes", 0) == 0 && e.code == 200)
              return true;
          return false;
        },
        60s))
        << "no request of " << account << " from pod " << pod.name << " in the audit log";
  }

  // Each case starts from the managed pods it names and node-4's readiness,
  // whatever ran before it: the others' pods go first.
  void startFrom(const std::vector<std::pair<std::string, std::string>>& nsOnNode, bool node4Ready) const {
    auto r = cluster->kubectl(
        {"delete", "pods", "-A", "--field-selector", "metadata.name=minio-pod-0", "--timeout=90s"}, 100s);
    ASSERT_TRUE(r.ok()) << r.err;
    cluster->setNodeReady("node-4", node4Ready);
    const std::string want = node4Ready ? "True" : "False";
    std::string ready;
    ASSERT_TRUE(real::waitUntil(
        [&] {
          ready = kubectl({"get", "node", "node-4", "-o", "jsonpath={.status.conditions[?(@.type==\"Ready\")].status}"}).out;
          return ready == want;
        },
        90s))
        << "node-4 Ready: " << ready << ", not " << want;
    placePods(nsOnNode);
  }

  // Managed pods a second apart, so "newest" never ties.
  void placePods(const std::vector<std::pair<std::string, std::string>>& nsOnNode) const {
    for (const auto& [ns, node] : nsOnNode) {
      auto r = cluster->apply(real::managedPodManifest(ns, node));
      ASSERT_TRUE(r.ok()) << r.err;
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

  void expectPodsLeft(const std::set<std::string>& want, const std::string& ns) const {
    std::set<std::string> left;
    EXPECT_TRUE(real::waitUntil([&] { return (left = managedPodsLeft()) == want; }, 90s))
        << [&] {
             std::string s = "left:";
             for (const auto& n : left) s += " " + n;
             return s + "\n" + kubectl({"logs", "-n", ns, "-l", kSelector, "--tail=-1"}).out;
           }();
  }

  // Seconds a command takes.
  template <class F>
  static double timed(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  // Deleting the pod returns well inside its grace period, and a new pod
  // takes over: it runs and makes its own requests. So does a rollout.
  void expectStopsAtOnce(const std::string& ns, int graceSeconds) const {
    auto old = waitRunning(ns);
    // The ReplicaSet replaces a deleted pod at once; the old one is gone
    // only once its process has ended.
    auto t0 = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    auto r = kubectl({"delete", "pod", "-n", ns, old.name, "--wait=false"});
    EXPECT_TRUE(r.ok()) << r.err;
    PodView next = waitRunning(ns, old.name);
    double toRunning = since();
    EXPECT_TRUE(real::waitUntil(
        [&] { return !kubectl({"get", "pod", "-n", ns, old.name}).ok(); }, std::chrono::seconds(graceSeconds + 30)));
    double toGone = since();
    EXPECT_LT(toGone, graceSeconds * 2 / 3) << "the deleted pod took " << toGone << " s to go";
    std::cerr << "[ measured ] kubectl delete pod: replacement Running after " << toRunning << " s, old pod gone after "
              << toGone << " s\n";
    expectRunsAsOperatorsExpect(next, ns);

    double s = timed([&] {
      EXPECT_TRUE(kubectl({"rollout", "restart", "deployment/pod-rebalancer", "-n", ns}).ok());
      auto status = cluster->kubectl({"rollout", "status", "deployment/pod-rebalancer", "-n", ns, "--timeout=150s"}, 160s);
      EXPECT_TRUE(status.ok()) << status.out << status.err;
    });
    EXPECT_LT(s, graceSeconds * 2 / 3) << "the rollout took " << s << " s";
    std::cerr << "[ measured ] kubectl rollout restart until rolled out: " << s << " s\n";
    auto rolled = waitRunning(ns, next.name);
    expectRunsAsOperatorsExpect(rolled, ns);
  }

  // The managed pods' namespaces (ns-*) are the test's own.
  std::set<std::string> objects() const { return cluster->objects("ns-"); }

  // The cluster is back to `before`, and no controller process is left on the node.
  void expectNothingLeft(const std::set<std::string>& before) const {
    for (const auto& d : cluster->objectsBackTo(before, 150s, "ns-")) ADD_FAILURE() << d;
    EXPECT_TRUE(real::waitUntil([&] { return controllerProcesses() == 0; }, 60s)) << "a controller process is left";
  }

  // The pod's first pass took its census: it read the last managed pod.
  void expectCensus(const PodView& pod) const {
    EXPECT_TRUE(real::waitUntil(
        [&] {
          for (const auto& e : cluster->audit())
            if (e.podName == pod.name && e.verb == "get" && e.uri == "/api/v1/namespaces/ns-4/pods/minio-pod-0")
              return true;
          return false;
        },
        90s))
        << "no census by " << pod.name;
  }

  std::string controllerLogs(const std::string& ns) const {
    return kubectl({"logs", "-n", ns, "deployment/pod-rebalancer", "--tail=-1"}).out;
  }

  // The kubelet's own figures for the controller's container (its summary
  // API, as metrics-server reads it), for the record.
  void reportResources(const std::string& ns, const PodView& pod) const {
    auto stats = kubectl({"get", "--raw", "/api/v1/nodes/" + cluster->value("NODE_NAME") + "/proxy/stats/summary"});
    try {
      for (const auto& p : YAML::Load(stats.out)["pods"]) {
        if (p["podRef"]["name"].as<std::string>() != pod.name) continue;
        const auto& c = p["containers"][0];
        std::cerr << "[ measured ] kubelet stats of " << ns << "/" << pod.name << ": memory rss "
                  << c["memory"]["rssBytes"].as<long>() << " B, working set "
                  << c["memory"]["workingSetBytes"].as<long>() << " B, cpu "
                  << c["cpu"]["usageNanoCores"].as<long>() / 1e6 << " millicores\n";
      }
    } catch (const YAML::Exception& e) {
      std::cerr << "[ measured ] no kubelet stats: " << e.what() << "\n";
    }
  }
};

// The kustomization an operator writes over deploy/: the image from their
// registry (here the node's runtime), and, for this test only, the real
// node's taint tolerated and the node chosen.
std::string overlay(const std::string& dir) {
  YAML::Node deployment = YAML::LoadFile(real::deployDir() + "/deployment.yaml");
  std::string image = deployment["spec"]["template"]["spec"]["containers"][0]["image"].as<std::string>();
  std::string name = image.substr(0, image.rfind(':'));
  std::ofstream(dir + "/kustomization.yaml")
      << "apiVersion: kustomize.config.k8s.io/v1beta1\nkind: Kustomization\n"
      << "resources: [" << fs::relative(real::deployDir(), dir).string() << "]\n"
      << "images:\n- name: " << name << "\n  newName: " << kImage.substr(0, kImage.rfind(':'))
      << "\n  newTag: " << kImage.substr(kImage.rfind(':') + 1) << "\n"
      << "patches:\n- target: {kind: Deployment, name: pod-rebalancer}\n  patch: |\n"
      << "    - {op: add, path: /spec/template/spec/tolerations, value: "
         "[{key: pod-rebalancer.test/real-node, operator: Exists, effect: NoSchedule}]}\n"
      << "    - {op: add, path: /spec/template/spec/nodeSelector, value: {type: real}}\n"
      << "    - {op: add, path: /spec/template/spec/terminationGracePeriodSeconds, value: " << kGraceSeconds << "}\n"
      << "    - {op: add, path: /spec/template/spec/containers/0/imagePullPolicy, value: Never}\n";
  return dir;
}

TEST_F(RealNode, KustomizeInstallRunsRebalancesStopsAtOnceAndUninstalls) {
  // Crowded only after the controller's first pass: 3 on node-1, 2 on node-2.
  startFrom({{"ns-0", "node-1"}, {"ns-1", "node-1"}, {"ns-2", "node-1"}, {"ns-3", "node-2"}, {"ns-4", "node-2"}},
            false);
  const auto before = objects();
  fs::create_directories(work->path() + "/overlay");
  std::string dir = overlay(work->path() + "/overlay");
  auto apply = kubectl({"apply", "--validate=strict", "-k", dir});
  ASSERT_TRUE(apply.ok()) << apply.out << apply.err;
  EXPECT_EQ(apply.err.find("Warning"), std::string::npos) << apply.err;

  auto pod = waitRunning(kNs);
  expectRunsAsOperatorsExpect(pod, kNs);
  // Its first pass sees 4 Ready nodes (node-1 to node-3 and the real one) and
  // no node above -max-pod-cnt=3.
  expectCensus(pod);
  EXPECT_EQ(managedPodsLeft(), (std::set<std::string>{"ns-0", "ns-1", "ns-2", "ns-3", "ns-4"}));

  // node-1 now carries 6; node-4 turning Ready makes 5 Ready nodes for 8
  // pods, a share of 2: node-1's four newest go.
  placePods({{"ns-5", "node-1"}, {"ns-6", "node-1"}, {"ns-7", "node-1"}});
  cluster->setNodeReady("node-4", true);
  expectPodsLeft({"ns-0", "ns-1", "ns-3", "ns-4"}, kNs);
  std::string logs = controllerLogs(kNs);
  for (const char* ns : {"ns-2", "ns-5", "ns-6", "ns-7"})
    EXPECT_NE(logs.find(std::string("msg=\"Delete ns:") + ns + " pod minio-pod-0 time:"), std::string::npos)
        << ns << " in:\n" << logs;
  reportResources(kNs, waitRunning(kNs));

  expectStopsAtOnce(kNs, kGraceSeconds);

  auto remove = kubectl({"delete", "-k", dir, "--timeout=150s"});
  EXPECT_TRUE(remove.ok()) << remove.err;
  expectNothingLeft(before);
}

TEST_F(RealNode, HelmInstallRunsUpgradesStopsAtOnceAndUninstalls) {
  std::ofstream(work->path() + "/values.yaml")
      << "image: {repository: " << kImage.substr(0, kImage.rfind(':')) << ", tag: \""
      << kImage.substr(kImage.rfind(':') + 1) << "\", pullPolicy: Never}\n"
      << "tolerations: [{key: pod-rebalancer.test/real-node, operator: Exists, effect: NoSchedule}]\n"
      << "nodeSelector: {type: real}\n";
  auto helm = [&](const std::vector<std::string>& args) { return cluster->helm(helmProgram, work->path(), args); };
  // 2 on node-1, 2 on node-2, among 5 Ready nodes.
  startFrom({{"ns-0", "node-1"}, {"ns-1", "node-1"}, {"ns-3", "node-2"}, {"ns-4", "node-2"}}, true);
  const auto before = objects();

  auto install = helm({"install", "pod-rebalancer", kChart, "-f", work->path() + "/values.yaml"});
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  EXPECT_EQ(install.err, "");
  auto pod = waitRunning(kNs);
  expectRunsAsOperatorsExpect(pod, kNs);
  expectCensus(pod);
  EXPECT_EQ(managedPodsLeft(), (std::set<std::string>{"ns-0", "ns-1", "ns-3", "ns-4"}));

  // With -max-pod-cnt=1 the new pod's first pass trims both nodes to their
  // share of 1 (4 pods, 5 Ready nodes): the newest of each goes, as the
  // README's preview says beforehand.
  RunOptions preview;
  preview.args = {"kubectl-pod_rebalancer-preview", "-max-pod-cnt=1", "--kubeconfig", cluster->value("KUBECONFIG_ADMIN")};
  preview.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", work->path()}};
  auto said = testing_support::run(PREVIEW_BIN, preview);
  EXPECT_EQ(said.exitCode, 0) << said.err;
  EXPECT_NE(said.out.find("would delete ns-1/minio-pod-0 on node-1"), std::string::npos) << said.out;
  EXPECT_NE(said.out.find("would delete ns-4/minio-pod-0 on node-2"), std::string::npos) << said.out;
  EXPECT_NE(said.out.find("\n2 to delete\n"), std::string::npos) << said.out;
  auto upgrade = helm({"upgrade", "pod-rebalancer", kChart, "-f", work->path() + "/values.yaml", "--set",
                       "maxPodCnt=1"});
  ASSERT_EQ(upgrade.exitCode, 0) << upgrade.out << upgrade.err;
  auto upgraded = waitRunning(kNs, pod.name);
  auto args = kubectl({"get", "pod", "-n", kNs, upgraded.name, "-o", "jsonpath={.spec.containers[0].args}"});
  EXPECT_NE(args.out.find("-max-pod-cnt=1"), std::string::npos) << args.out;
  expectPodsLeft({"ns-0", "ns-3"}, kNs);

  expectStopsAtOnce(kNs, 30);  // the chart's grace period, Kubernetes' default

  auto uninstall = helm({"uninstall", "pod-rebalancer", "--wait", "--timeout", "150s"});
  EXPECT_EQ(uninstall.exitCode, 0) << uninstall.err;
  expectNothingLeft(before);
}

}  // namespace

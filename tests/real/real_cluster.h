// A real Kubernetes control plane for one test program: started by
// scripts/controlplane.sh on free loopback ports and stopped again when the
// object goes (a watchdog stops it too if the test process dies). kubectl,
// built with it, drives the cluster.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/scratch_dir.h"
#include "testing/subprocess.h"

namespace real {

struct ClusterOptions {
  int nodes = 4;                       // node-1 ... node-N, kept heartbeating by kwok
  std::vector<std::string> notReady;   // of those, the ones that start NotReady
  bool toxiproxy = false;              // a toxiproxy server beside the cluster
  bool watchCache = true;              // false: watches are served from etcd directly
  // A node with a real kubelet and runtime beside kwok's (NODE_NAME in the
  // env file), with these image archives imported. Only as root, in a
  // network namespace of the test's own.
  bool realNode = false;
  std::vector<std::string> images;
  // The real node's containerd hosts folder (HOST:PORT/hosts.toml), for a
  // registry the test runs; empty: none.
  std::string registryHosts;
};

struct KubectlResult {
  int exitCode = -1;
  std::string out, err;
  bool ok() const { return exitCode == 0; }
};

// One request of the audit log (the identities the tests give the controller).
struct AuditEvent {
  std::string user, verb, uri;
  std::string podName;  // the pod a service account token was bound to
  int code = 0;
};

class Cluster {
 public:
  explicit Cluster(const ClusterOptions& options);
  ~Cluster();  // stops every process of the control plane
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // False when the control plane did not come up; error() then says why.
  bool up() const { return up_; }
  const std::string& error() const { return error_; }

  // Values from the control plane's env file (API_URL, CA_FILE, TOKEN_FILE,
  // KUBECONFIG_ADMIN, KUBECONFIG_USER, ETCD_URL, TOXIPROXY_URL, BIN, DIR...).
  std::string value(const std::string& key) const;
  std::string dir() const { return value("DIR"); }
  std::string apiUrl() const { return value("API_URL"); }

  // kubectl as cluster-admin.
  KubectlResult kubectl(const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // helm (the program at `helmProgram`) as cluster-admin, as an operator
  // runs it: with a copy of the admin kubeconfig readable by its owner alone
  // (helm warns of any other) and its caches and settings under `home`.
  KubectlResult helm(const std::string& helmProgram, const std::string& home, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(180)) const;
  // kubectl apply -f of a manifest given as text.
  KubectlResult apply(const std::string& manifest) const;

  void setNodeReady(const std::string& node, bool ready) const;
  // A change of the node that the controller's watch reports (a label).
  void touchNode(const std::string& node) const;
  std::vector<AuditEvent> audit() const;
  // Every object an install could create or leave, as "Kind namespace name"
  // (events aside: they record what happened, and expire). Namespaces whose
  // name starts with `ignored` (when given) are left out, with what is in them.
  std::set<std::string> objects(const std::string& ignored = "") const;
  // Waits (bounded) until objects(ignored) is `want` again; then nothing,
  // else each difference ("left behind: ...", "removed: ...").
  std::vector<std::string> objectsBackTo(const std::set<std::string>& want, std::chrono::milliseconds timeout,
                                         const std::string& ignored = "") const;
  // Stops kube-apiserver, waits `down`, and starts it again; true once it is healthy.
  bool restartApiServer(std::chrono::milliseconds down = std::chrono::milliseconds(0)) const;

 private:
  std::string script_;
  std::map<std::string, std::string> env_;
  bool up_ = false;
  std::string error_;
  testing_support::ScratchDir dir_{"controlplane"};  // removed after "down"
};

// deploy/ of the source tree.
std::string deployDir();

// A namespace and its managed pod (minio-pod-0, requesting 1 CPU and 4 GiB),
// bound to `node` without the scheduler, as YAML for Cluster::apply.
std::string managedPodManifest(const std::string& ns, const std::string& node);

// Polls check every 200 ms (a check here usually runs kubectl) until it
// holds or the time is up.
bool waitUntil(const std::function<bool()>& check, std::chrono::milliseconds timeout);

}  // namespace real

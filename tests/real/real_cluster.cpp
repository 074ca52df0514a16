/*
 * Drives one control plane per Cluster by running scripts/controlplane.sh, kubectl and helm as
 * child processes. The constructor runs the script's "up" and then loads the env file from the
 * scratch directory into a map; the later calls take their program paths, kubeconfig and audit log
 * path from that map, so check up() before using them. Cluster state is read back in two ways: by
 * parsing kubectl's output and by scanning the audit log's text. The destructor runs "down" on the
 * same directory.
 */
#include "tests/real/real_cluster.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/control_plane_programs.h"
#include "testing/wait_until.h"

namespace real {
namespace {

using namespace std::chrono_literals;
using testing_support::RunOptions;

// A cold build of the control plane's programs runs inside the first start.
constexpr auto kStartTimeout = std::chrono::minutes(45);

std::map<std::string, std::string> baseEnv() { return testing_support::goBuildEnv(); }

// Splits each line at its first '=', so a value may itself contain '='. Lines without one are
// skipped, a repeated key keeps its last value, and a file that can't be opened gives an empty
// map, which the constructor reports as a failed start.
std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace

bool waitUntil(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  return testing_support::waitUntil(check, timeout, 200ms);
}

std::string deployDir() { return testing_support::sourceDir() + "/deploy"; }

// Both names are pasted into the YAML unquoted, so they must be plain Kubernetes names.
std::string managedPodManifest(const std::string& ns, const std::string& node) {
  return "apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n---\n"
         "apiVersion: v1\nkind: Pod\nmetadata: {name: minio-pod-0, namespace: " + ns + "}\n"
         "spec:\n  nodeName: " + node + "\n  containers:\n  - name: minio\n    image: registry.example/minio:test\n"
         "    resources: {requests: {cpu: \"1\", memory: 4Gi}}\n";
}

Cluster::Cluster(const ClusterOptions& options) : script_(testing_support::sourceDir() + "/scripts/controlplane.sh") {
  RunOptions o;
  o.args = {"bash", script_, "up", "--dir", dir_.path(), "--nodes", std::to_string(options.nodes), "--owner-pid",
            std::to_string(getpid())};
  // The names become one comma-separated argument: node-3 and node-4 are passed as
  // "node-3,node-4".
  if (!options.notReady.empty()) {
    std::string list;
    for (const auto& n : options.notReady) list += (list.empty() ? "" : ",") + n;
    o.args.insert(o.args.end(), {"--not-ready", list});
  }
  if (options.toxiproxy) o.args.push_back("--toxiproxy");
  if (!options.watchCache) o.args.push_back("--no-watch-cache");
  if (options.realNode) o.args.push_back("--real-node");
  for (const auto& image : options.images) o.args.insert(o.args.end(), {"--image", image});
  o.env = baseEnv();
  if (!options.registryHosts.empty()) o.env["NODE_REGISTRY_HOSTS"] = options.registryHosts;
  o.timeout = kStartTimeout;
  auto r = testing_support::run("/bin/bash", o);
  // Returning here leaves env_ empty and up_ false, so value() gives "" for every key.
  if (r.exitCode != 0) {
    error_ = "the control plane did not start (exit " + std::to_string(r.exitCode) + "):\n" + r.err;
    return;
  }
  env_ = readEnvFile(dir_.path() + "/env");
  up_ = !env_.empty();
  if (!up_) error_ = "the control plane wrote no env file in " + dir_.path();
}

// Runs after a failed start too, since "up" may have got part of the way. dir_ is a member, so it
// outlives this body and the script still finds its files there.
Cluster::~Cluster() {
  RunOptions o;
  o.args = {"bash", script_, "down", "--dir", dir_.path()};
  o.env = baseEnv();
  o.timeout = 60s;
  testing_support::run("/bin/bash", o);
}

std::string Cluster::value(const std::string& key) const {
  auto it = env_.find(key);
  return it == env_.end() ? "" : it->second;
}

KubectlResult Cluster::kubectl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const {
  RunOptions o;
  o.args = {"kubectl", "--kubeconfig", value("KUBECONFIG_ADMIN")};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = baseEnv();
  o.timeout = timeout;
  auto r = testing_support::run(value("BIN") + "/kubectl", o);
  return {r.exitCode, r.out, r.err};
}

KubectlResult Cluster::helm(const std::string& helmProgram, const std::string& home,
                            const std::vector<std::string>& args, std::chrono::milliseconds timeout) const {
  const std::string kubeconfig = home + "/helm.kubeconfig";
  // Copied afresh on each call, replacing any earlier copy; a failed copy throws instead of
  // returning a KubectlResult.
  std::filesystem::copy_file(value("KUBECONFIG_ADMIN"), kubeconfig, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(kubeconfig, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  RunOptions o;
  o.args = {"helm", "--kubeconfig", kubeconfig};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home}};
  o.timeout = timeout;
  auto r = testing_support::run(helmProgram, o);
  return {r.exitCode, r.out, r.err};
}

KubectlResult Cluster::apply(const std::string& manifest) const {
  testing_support::ScratchDir tmp("real");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before kubectl opens it.
  std::ofstream(tmp.path() + "/manifest.yaml") << manifest;
  return kubectl({"apply", "-f", tmp.path() + "/manifest.yaml"});
}

void Cluster::setNodeReady(const std::string& node, bool ready) const {
  RunOptions o;
  o.args = {"bash", script_, "node-ready", dir_.path(), node, ready ? "true" : "false"};
  o.env = baseEnv();
  o.timeout = 60s;
  testing_support::run("/bin/bash", o);
}

void Cluster::touchNode(const std::string& node) const {
  // Every call writes a new number, because setting a label to the value it already has would
  // change nothing and give the watch no event.
  static std::atomic<int> n{0};  // tests touch from more than one thread
  kubectl({"label", "--overwrite", "node", node, "touched=" + std::to_string(++n)});
}

namespace {
// A plain text search, not a JSON parser: it takes the first match of the key and needs compact
// JSON with no space after the colon. The 4 skips the two quotes around the key, the colon and the
// opening quote. A backslash is dropped and the character after it kept, so an escaped quote
// doesn't end the value.
std::string jsonText(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  std::string out;
  for (; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] == '\\' && at + 1 < line.size()) ++at;
    out += line[at];
  }
  return out;
}
}  // namespace

std::vector<AuditEvent> Cluster::audit() const {
  std::vector<AuditEvent> out;
  std::ifstream in(value("AUDIT_LOG"));
  for (std::string line; std::getline(in, line);) {
    AuditEvent e;
    e.user = jsonText(line, "username");
    e.verb = jsonText(line, "verb");
    e.uri = jsonText(line, "requestURI");
    // "extra":{"authentication.kubernetes.io/pod-name":["name"],...}
    const std::string podKey = "\"authentication.kubernetes.io/pod-name\":[";
    // Including the opening quote in the search means an empty list doesn't match and podName
    // stays empty.
    if (auto at = line.find(podKey + "\""); at != std::string::npos) {
      at += podKey.size() + 1;
      e.podName = line.substr(at, line.find('"', at) - at);
    }
    // The search for "code" starts at responseStatus, so an earlier field of that name isn't
    // taken. Without a status, code stays 0.
    auto code = line.find("\"responseStatus\":");
    if (code != std::string::npos && (code = line.find("\"code\":", code)) != std::string::npos)
      e.code = std::atoi(line.c_str() + code + 7);
    out.push_back(e);
  }
  return out;
}

std::set<std::string> Cluster::objects(const std::string& ignored) const {
  auto r = kubectl({"get", "-A", "--no-headers", "-o", "custom-columns=K:.kind,NS:.metadata.namespace,N:.metadata.name",
                    "namespaces,clusterroles,clusterrolebindings,roles,rolebindings,serviceaccounts,"
                    "deployments,replicasets,pods,secrets,configmaps"});
  std::set<std::string> out;
  // A failed get adds an entry of its own, so it can't pass for an empty cluster when sets are
  // compared.
  if (!r.ok()) out.insert("(kubectl get failed: " + r.err + ")");
  // The empty check is needed because every name starts with "", which would ignore everything.
  auto ignore = [&](const std::string& name) { return !ignored.empty() && name.rfind(ignored, 0) == 0; };
  std::istringstream in(r.out);
  for (std::string kind, ns, name; in >> kind >> ns >> name;)
    if (!ignore(ns) && !(kind == "Namespace" && ignore(name))) out.insert(kind + " " + ns + " " + name);
  return out;
}

std::vector<std::string> Cluster::objectsBackTo(const std::set<std::string>& want, std::chrono::milliseconds timeout,
                                                const std::string& ignored) const {
  std::set<std::string> now;
  // Each poll stores its snapshot in now, so after a timeout the differences come from the last
  // one taken.
  if (waitUntil([&] { return (now = objects(ignored)) == want; }, timeout)) return {};
  std::vector<std::string> out;
  for (const auto& o : now)
    if (!want.count(o)) out.push_back("left behind: " + o);
  for (const auto& o : want)
    if (!now.count(o)) out.push_back("removed: " + o);
  return out;
}

bool Cluster::restartApiServer(std::chrono::milliseconds down) const {
  RunOptions o;
  // The script gets seconds with a fraction: 1500 ms becomes "1.500000".
  o.args = {"bash", script_, "restart", "--dir", dir_.path(), "kube-apiserver", std::to_string(down.count() / 1000.0)};
  o.env = baseEnv();
  o.timeout = 120s;
  return testing_support::run("/bin/bash", o).exitCode == 0;
}

}  // namespace real

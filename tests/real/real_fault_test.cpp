// Faults between the controller and a real API server, with toxiproxy in
// between: a watch stalled until the HTTP/2 health check drops it, resets,
// a node list cut short, added latency, the API server restarted, and etcd
// compacted under a watch so that it ends with 410 and the controller
// lists again. After each, node-4 turning Ready gives exactly the right
// deletions.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/real/real_cluster.h"
#include "testing/controller_kubeconfig.h"
#include "testing/log_lines.h"
#include "testing/subprocess.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::RunOptions;

const std::string kDeployDir = real::deployDir();
const std::string kUser = "pod-rebalancer-user";

// The controller reaches the API server through a toxiproxy proxy. node-1
// carries two old managed pods; each round adds three newer ones, so that
// node-4 turning Ready (3 -> 4 Ready nodes, 5 pods, share 2) deletes
// exactly the three of the round.
class Faults {
 public:
  // fastHealthCheck: a stalled connection is noticed after 3 s without a
  // frame and a 2 s ping (instead of 30 s and 15 s).
  Faults(bool watchCache, bool fastHealthCheck)
      : cluster_({.nodes = 4, .notReady = {"node-4"}, .toxiproxy = true, .watchCache = watchCache}),
        fastHealthCheck_(fastHealthCheck) {}

  // beforeController runs once the proxy is there, before the controller starts.
  bool start(std::string& why, const std::function<void()>& beforeController = [] {}) {
    if (!cluster_.up()) return why = cluster_.error(), false;
    toxiproxy("POST", "/proxies",
              R"({"name":"apiserver","listen":"127.0.0.1:)" + cluster_.value("PROXY_PORT") +
                  R"(","upstream":"127.0.0.1:)" + cluster_.value("API_PORT") + R"(","enabled":true})");
    beforeController();
    cluster_.kubectl({"apply", "-f", kDeployDir + "/clusterrole.yaml"});
    cluster_.kubectl({"create", "clusterrolebinding", "pod-rebalancer-user", "--clusterrole=pod-rebalancer",
                      "--user=pod-rebalancer-user"});
    for (const char* ns : {"base-0", "base-1"}) {
      cluster_.apply(real::managedPodManifest(ns, "node-1"));
      std::this_thread::sleep_for(1100ms);
    }
    std::string dir = cluster_.dir();
    std::ofstream(tmp_.path() + "/kubeconfig")
        << testing_support::kubeconfigText({.server = "https://127.0.0.1:" + cluster_.value("PROXY_PORT"),
                                            .caFile = cluster_.value("CA_FILE"),
                                            .clientCertFile = dir + "/pki/user.crt",
                                            .clientKeyFile = dir + "/pki/user.key"});
    RunOptions o;
    o.args = {"pod-rebalancer", "-kubeconfig=" + tmp_.path() + "/kubeconfig", "-max-pod-cnt=3"};
    o.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    if (fastHealthCheck_) o.env.insert({{"HTTP2_READ_IDLE_TIMEOUT_SECONDS", "3"}, {"HTTP2_PING_TIMEOUT_SECONDS", "2"}});
    controller_ = std::make_unique<Child>(POD_REBALANCER_BIN, o);
    // The first pass: 3 Ready nodes, 2 pods, nothing to do.
    if (!waitForNodeList()) return why = "no first pass:\n" + stderrText(), false;
    return true;
  }

  real::Cluster& cluster() { return cluster_; }
  std::string stderrText() const { return controller_->stderrSoFar(); }

  std::string toxiproxy(const std::string& method, const std::string& path, const std::string& body = "") {
    RunOptions o;
    o.args = {"curl", "-sS", "--max-time", "10", "-X", method, cluster_.value("TOXIPROXY_URL") + path};
    if (!body.empty()) o.args.insert(o.args.end(), {"-H", "Content-Type: application/json", "-d", body});
    o.env = {{"PATH", "/usr/bin:/bin"}};
    auto r = testing_support::run("/usr/bin/curl", o);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
  void addToxic(const std::string& name, const std::string& type, const std::string& attributes,
                const std::string& stream = "downstream") {
    auto out = toxiproxy("POST", "/proxies/apiserver/toxics",
                         R"({"name":")" + name + R"(","type":")" + type + R"(","stream":")" + stream +
                             R"(","toxicity":1.0,"attributes":)" + attributes + "}");
    EXPECT_NE(out.find(name), std::string::npos) << out;
  }
  void removeToxic(const std::string& name) { toxiproxy("DELETE", "/proxies/apiserver/toxics/" + name); }
  void enableProxy(bool on) {
    toxiproxy("POST", "/proxies/apiserver", std::string(R"({"enabled":)") + (on ? "true" : "false") + "}");
  }

  int requests(const std::string& verb, const std::string& uriPrefix) const {
    int n = 0;
    for (const auto& e : cluster_.audit())
      if (e.user == kUser && e.verb == verb && e.uri.rfind(uriPrefix, 0) == 0) ++n;
    return n;
  }
  // A pass's node list (or the watch's) after this call, answered.
  bool waitForNodeList(std::chrono::milliseconds timeout = 40s) {
    int before = requests("list", "/api/v1/nodes");
    int polls = 0;
    return real::waitUntil(
        [&] {
          if (polls++ % 25 == 0) cluster_.touchNode("node-2");
          return requests("list", "/api/v1/nodes") > before;
        },
        timeout);
  }

  // One round: three new pods, node-4 NotReady is seen by a pass, the fault
  // runs, node-4 turns Ready, and exactly the three new pods are deleted.
  void round(const std::string& name, const std::function<void()>& fault) {
    SCOPED_TRACE(name);
    std::vector<std::string> fresh;
    for (const char* s : {"a", "b", "c"}) {
      fresh.push_back(name + "-" + s);
      ASSERT_TRUE(cluster_.apply(real::managedPodManifest(fresh.back(), "node-1")).ok());
      std::this_thread::sleep_for(1100ms);
    }
    size_t linesBefore = testing_support::programLogLines(stderrText()).size();
    fault();
    cluster_.setNodeReady("node-4", true);
    std::vector<std::string> got;
    ASSERT_TRUE(real::waitUntil(
        [&] {
          auto all = testing_support::programLogLines(stderrText());
          got.clear();
          for (size_t i = linesBefore; i < all.size(); ++i)
            if (all[i].rfind("info:", 0) == 0) got.push_back(all[i]);
          return got.size() >= 6;
        },
        90s))
        << stderrText();
    std::multiset<std::string> deleted;
    for (const auto& l : got) {
      if (l.rfind("info: Delete ns:", 0) == 0)
        deleted.insert(l.substr(16, l.find(' ', 16) - 16));
      else {
        EXPECT_EQ(l, "info: curPodCnt:5 podCntPerNode:2");
      }
    }
    EXPECT_EQ(deleted, std::multiset<std::string>(fresh.begin(), fresh.end())) << stderrText();
    // node-4 back to NotReady, and a pass has seen it, so the next Ready is a rise.
    cluster_.setNodeReady("node-4", false);
    ASSERT_TRUE(real::waitUntil(
        [&] {
          return cluster_.kubectl({"get", "node", "node-4", "-o", "jsonpath={.status.conditions[-1:].status}"}).out ==
                 "False";
        },
        30s));
    ASSERT_TRUE(waitForNodeList()) << stderrText();
  }

 private:
  real::Cluster cluster_;
  bool fastHealthCheck_;
  testing_support::ScratchDir tmp_{"real"};
  std::unique_ptr<Child> controller_;
};

TEST(RealFaults, ProxyFaultsAndARestart) {
  Faults f(true, true);
  std::string why;
  ASSERT_TRUE(f.start(why)) << why;

  f.round("quiet", [] {});

  // Nothing comes back on the connection: after 3 s without a frame the
  // health check pings (an HTTP/2 PING, so the connection is h2), gets no
  // answer within 2 s, and drops the connection; the watch starts again.
  f.round("stall", [&] {
    int watches = f.requests("watch", "/api/v1/nodes");
    f.addToxic("stall", "timeout", R"({"timeout":0})");
    EXPECT_TRUE(real::waitUntil(
        [&] { return f.stderrText().find("http2: client connection lost") != std::string::npos; }, 30s))
        << f.stderrText();
    f.removeToxic("stall");
    EXPECT_TRUE(real::waitUntil([&] { return f.requests("watch", "/api/v1/nodes") > watches; }, 60s))
        << f.stderrText();
  });

  // Every connection reset; the GETs are retried and the watch lists again.
  f.round("reset", [&] {
    f.addToxic("reset", "reset_peer", R"({"timeout":0})");
    f.cluster().touchNode("node-2");
    std::this_thread::sleep_for(3s);
    f.removeToxic("reset");
  });

  // Each connection closed after 2,000 bytes: the pass's node list never
  // arrives whole, and the pass ends with the two error lines; nothing is deleted.
  f.round("cut", [&] {
    f.addToxic("cut", "limit_data", R"({"bytes":2000})");
    f.cluster().touchNode("node-2");
    EXPECT_TRUE(real::waitUntil(
        [&] { return f.stderrText().find("level=error msg=\"Valid nodes count is zero\"") != std::string::npos; },
        90s))
        << f.stderrText();
    f.removeToxic("cut");
  });

  // Every answer 300 ms late, while the round runs.
  f.addToxic("slow", "latency", R"({"latency":300,"jitter":50})");
  f.round("latency", [] {});
  f.removeToxic("slow");

  // The API server stopped for 3 s and started again.
  f.round("restart", [&] { EXPECT_TRUE(f.cluster().restartApiServer(3s)); });

  for (const auto& l : testing_support::programLogLines(f.stderrText())) {
    if (l.rfind("error:", 0) == 0) {
      EXPECT_TRUE(l.rfind("error: Get nodes info error:", 0) == 0 || l == "error: Valid nodes count is zero") << l;
    }
  }
}

// etcd's current revision, compacted away: everything older is gone.
void compactEtcd(const std::string& etcdUrl) {
  RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.args = {"curl", "-sS", "--max-time", "10", "-X", "POST", etcdUrl + "/v3/kv/range", "-d", R"({"key":"AA=="})"};
  auto range = testing_support::run("/usr/bin/curl", o);
  auto at = range.out.find("\"revision\":\"");
  ASSERT_NE(at, std::string::npos) << range.out << range.err;
  std::string revision = range.out.substr(at + 12, range.out.find('"', at + 12) - at - 12);
  o.args = {"curl", "-sS", "--max-time", "30", "-X", "POST", etcdUrl + "/v3/kv/compaction",
            "-d", R"({"revision":")" + revision + R"(","physical":true})"};
  auto compact = testing_support::run("/usr/bin/curl", o);
  ASSERT_EQ(compact.exitCode, 0) << compact.err;
}

// Watches served from etcd directly (no watch cache). Every answer reaches
// the controller 3 s late, so etcd can be compacted after the server
// answered the controller's first list and before the controller watches
// from that list's resource version: the watch ends with 410 Expired, and
// the controller lists again.
TEST(RealFaults, CompactionEndsTheWatchWith410AndARelist) {
  Faults f(false, false);
  std::string why;
  std::thread compactor;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{compactor};
  ASSERT_TRUE(f.start(why, [&] {
    f.addToxic("slow", "latency", R"({"latency":3000})");
    compactor = std::thread([&f] {
      // The first list answered (the audit log has it before the controller does).
      if (!real::waitUntil([&] { return f.requests("list", "/api/v1/nodes") > 0; }, 60s)) return;
      // Two changes, so the compaction passes the revision the watch starts at.
      f.cluster().touchNode("node-3");
      f.cluster().touchNode("node-3");
      compactEtcd(f.cluster().value("ETCD_URL"));
    });
  })) << why;
  EXPECT_TRUE(real::waitUntil([&] { return f.stderrText().find("too old") != std::string::npos; }, 60s))
      << f.stderrText();
  EXPECT_TRUE(real::waitUntil([&] { return f.requests("list", "/api/v1/nodes") >= 2; }, 60s)) << f.stderrText();
  f.removeToxic("slow");
  f.round("compaction", [] {});
}

}  // namespace

// The built binary against the fake API server while the server misbehaves:
// one fault per case. Whatever the fault, the controller must keep watching,
// act on every rise in Ready nodes, and delete only what the rules allow.
//
// Every case runs the same cluster: node-1 Ready, node-2 and node-3 not;
// six managed pods a0..a5 on node-1 (a5 newest) and two, b0 and b1, on
// node-2; max-pod-cnt 3. A case meets its fault (some turn node-2 Ready
// while it lasts), the fault is cleared, node-3 turns Ready, and the whole
// log and every DELETE of the run are compared with what the rules give.
// (A first pass at start-up, with one Ready node, deletes nothing.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/controller_kubeconfig.h"
#include "testing/controller_setup.h"
#include "testing/fake_api_server.h"
#include "testing/log_lines.h"
#include "testing/request_waits.h"
#include "testing/subprocess.h"
#include "testing/test_certs.h"
#include "testing/test_secrets.h"
#include "testing/wait_until.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::RunOptions;
using testing_support::numberedNodes;
using Kind = fake::Fault::Kind;

// The name the resolver shim controls (never asked of a real DNS server).
constexpr const char* kShimHost = "apiserver.faults.test";

bool isWatch(const fake::RecordedRequest& r) { return r.query.find("watch=true") != std::string::npos; }

struct FaultRun {
  fake::FakeApiServer server{testing_support::tlsServerOptions(testing_support::kSecretFaultToken)};
  testing_support::ScratchDir scratch{"fault-e2e"};
  const std::string dir = scratch.path();
  std::unique_ptr<Child> child;

  ~FaultRun() {
    child.reset();
    server.stop();
  }

  std::string dnsControlFile() const { return dir + "/dns-down"; }

  // viaShim: the kubeconfig names kShimHost, which the preload library
  // resolves to 127.0.0.1 (or not at all while the control file exists).
  bool start(bool viaShim) {
    if (!server.start()) return false;
    for (const auto& node : numberedNodes(1, 2)) server.addNode(node);
    for (int i = 0; i < 6; ++i) {
      std::string ns = "a" + std::to_string(i);
      server.addNamespace(ns);
      server.addPod(ns, "minio-pod-0", "node-1", "2024-05-01T10:00:0" + std::to_string(i) + "Z");
    }
    for (int i = 0; i < 2; ++i) {
      std::string ns = "b" + std::to_string(i);
      server.addNamespace(ns);
      server.addPod(ns, "minio-pod-0", "node-2", "2024-05-01T09:00:0" + std::to_string(i) + "Z");
    }
    server.addNamespace("kube-system");  // no managed pod here

    std::string host = viaShim ? std::string(kShimHost) : "127.0.0.1";
    std::ofstream(dir + "/kubeconfig") << testing_support::controllerKubeconfig(
        "https://" + host + ":" + std::to_string(server.port()), testing_support::testCerts().caFile,
        testing_support::kSecretFaultToken, viaShim ? "localhost" : "");
    RunOptions opts = testing_support::controllerRunOptions(dir + "/kubeconfig", 3);
#ifdef FAULT_RESOLVER_LIB
    if (viaShim) {
      opts.env["LD_PRELOAD"] = FAULT_RESOLVER_LIB;
      opts.env["FAULT_RESOLVER_HOST"] = kShimHost;
      opts.env["FAULT_RESOLVER_CONTROL"] = dnsControlFile();
      // A sanitizer runtime would refuse a library loaded ahead of it.
      opts.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    }
#endif
    child = std::make_unique<Child>(POD_REBALANCER_BIN, opts);
    // Once the watch streams, a fault set from here on meets a later request.
    // A first pass follows (one Ready node: a census that deletes nothing).
    if (!testing_support::waitForWatchStream(server, 20s)) return false;
    server.touchNode("node-3");
    // Over once the server has answered its last request: a fault or a
    // change set from here on meets none of its requests.
    if (!waitForCensusEnd() || !server.waitForAnswered(30s)) return false;
    server.clearRequests();
    return true;
  }

  // Program log lines as "level: msg"; the client's diagnostic lines left out.
  std::vector<std::string> logLines() const {
    return testing_support::programLogLines(child->stderrSoFar());
  }

  bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) const {
    return testing_support::waitUntil(cond, timeout);
  }
  bool waitForLines(size_t n, std::chrono::milliseconds timeout = 30s) const {
    return waitFor([&] { return logLines().size() >= n; }, timeout);
  }
  // Waits until the standard error holds n occurrences of text.
  bool waitForStderrCount(const std::string& text, size_t n) const {
    return waitFor([&] { return stderrCount(text) >= n; });
  }
  size_t stderrCount(const std::string& text) const {
    const std::string err = child->stderrSoFar();
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + text.size())) ++n;
    return n;
  }
  // Waits until the server has seen n watch requests since `since`.
  bool waitForWatches(size_t n, size_t since) const {
    return waitFor([&] { return watchesAfter(since) >= n; });
  }
  size_t watchesAfter(size_t since) const {
    auto reqs = server.requests();
    size_t n = 0;
    for (size_t i = since; i < reqs.size(); ++i) n += isWatch(reqs[i]) ? 1 : 0;
    return n;
  }
  // Waits until the pass has asked for the last namespace's pod.
  bool waitForCensusEnd() const {
    return server.waitForRequests(
        [](const auto& reqs) {
          for (const auto& r : reqs)
            if (r.path == "/api/v1/namespaces/kube-system/pods/minio-pod-0") return true;
          return false;
        },
        30s);
  }

  std::vector<std::string> deleted() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.method == "DELETE") out.push_back(r.path);
    return out;
  }

  std::string requestLog() const {
    std::string out;
    for (const auto& r : server.requests()) out += r.method + " " + r.path + "?" + r.query + "\n";
    return out;
  }

  void setReady(const std::string& node) { server.setNode({node}); }
};

std::string deleteLine(int i) {
  return "info: Delete ns:a" + std::to_string(i) + " pod minio-pod-0 time:" + std::to_string(1714557600 + i);
}
std::string deletePath(int i) { return "/api/v1/namespaces/a" + std::to_string(i) + "/pods/minio-pod-0"; }

// The lines and DELETEs of passes that trim node-1 (count pods) to `share`,
// deleting the pods of a<ids>, in that order.
struct Trim {
  int count, share;
  std::vector<int> ids;
};
void expectTrims(std::vector<std::string>& lines, std::vector<std::string>& paths, const Trim& t) {
  for (int id : t.ids) {
    lines.push_back("info: curPodCnt:" + std::to_string(t.count) + " podCntPerNode:" + std::to_string(t.share));
    lines.push_back(deleteLine(id));
    paths.push_back(deletePath(id));
  }
}

fake::Fault fault(Kind kind, std::string method, std::string pathPrefix, std::string queryContains = "",
                  int times = 1) {
  fake::Fault f;
  f.kind = kind;
  f.method = std::move(method);
  f.pathPrefix = std::move(pathPrefix);
  f.queryContains = std::move(queryContains);
  f.times = times;
  return f;
}

fake::Fault status(int code, std::optional<std::string> retryAfter, std::string pathPrefix, int times,
                   std::string message) {
  auto f = fault(Kind::Status, "GET", std::move(pathPrefix), "", times);
  f.code = code;
  f.retryAfter = std::move(retryAfter);
  f.message = std::move(message);
  return f;
}

struct Case {
  std::string name;
  // Injects the fault and brings it about; returns once it has been met.
  std::function<void(FaultRun&)> meet;
  std::vector<std::string> faultLines;  // error lines the fault phase logs
  std::vector<Trim> trims;              // deletions of the whole run, in order
  bool viaShim = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// While the fault lasts node-2 turns Ready; the pass must ride it out
// (the client retries) and trim node-1 as usual. `retried` is the path the
// fault hits, asked for at least `asked` times in that pass.
std::function<void(FaultRun&)> riseThrough(std::vector<fake::Fault> faults, std::string retried = "",
                                           size_t asked = 2) {
  return [faults, retried, asked](FaultRun& run) {
    for (const auto& f : faults) run.server.addFault(f);
    run.setReady("node-2");
    ASSERT_TRUE(run.waitForLines(4)) << run.child->stderrSoFar();
    size_t n = 0;
    for (const auto& r : run.server.requests()) n += !isWatch(r) && r.path == retried ? 1 : 0;
    if (!retried.empty()) {
      EXPECT_GE(n, asked) << run.requestLog();
    }
  };
}

// The watch meets the fault while nothing else happens: the open watch is
// ended, and the next ones meet the faults, until a healthy watch is open.
std::function<void(FaultRun&)> watchThrough(std::vector<fake::Fault> faults, size_t watches = 2) {
  return [faults, watches](FaultRun& run) {
    size_t since = run.server.requests().size();
    for (const auto& f : faults) run.server.addFault(f);
    run.server.endWatches();
    ASSERT_TRUE(run.waitForWatches(watches, since)) << run.child->stderrSoFar() << run.requestLog();
    ASSERT_TRUE(testing_support::waitForWatchStream(run.server, 30s)) << run.child->stderrSoFar() << run.requestLog();
  };
}

// Passes that ride out a fault on the rise to 2 and then see the rise to 3.
const std::vector<Trim> kRiddenOut = {{6, 4, {5, 4}}, {4, 2, {3, 2}}};
// Passes that only see the rise to 2, after the fault.
const std::vector<Trim> kAfterIdle = {{6, 4, {5, 4}}};

std::vector<Case> cases() {
  const std::string nodes = "/api/v1/nodes";
  const std::string nsList = "/api/v1/namespaces";
  const std::string podA5 = "/api/v1/namespaces/a5/pods/minio-pod-0";
  return {
      // Connections reset or cut mid-body: every GET is tried again. (A fault
      // on the namespace list's path would match pod paths too, but none is
      // asked for before the list.)
      {"reset on the pass's node list", riseThrough({fault(Kind::Reset, "GET", nodes)}, nodes), {}, kRiddenOut},
      {"reset on the namespace list", riseThrough({fault(Kind::Reset, "GET", nsList)}, nsList), {}, kRiddenOut},
      {"reset on a pod GET", riseThrough({fault(Kind::Reset, "GET", podA5)}, podA5), {}, kRiddenOut},
      {"node list cut mid-body", riseThrough({fault(Kind::CloseMidBody, "GET", nodes)}, nodes), {}, kRiddenOut},
      {"namespace list cut mid-body", riseThrough({fault(Kind::CloseMidBody, "GET", nsList)}, nsList), {}, kRiddenOut},
      {"pod GET cut mid-body", riseThrough({fault(Kind::CloseMidBody, "GET", podA5)}, podA5), {}, kRiddenOut},
      // Answers that ask to be retried, and slow ones.
      {"503s with Retry-After on the node list", riseThrough({status(503, "1", nodes, 3, "busy")}, nodes, 4), {}, kRiddenOut},
      {"429s with Retry-After on the pod GETs",
       riseThrough({status(429, "1", "/api/v1/namespaces/a", 4, "slow down")},
                   "/api/v1/namespaces/a0/pods/minio-pod-0", 5), {}, kRiddenOut},
      {"slow namespace list", riseThrough({[&] {
         auto f = fault(Kind::Delay, "GET", nsList);
         f.delay = 3s;
         return f;
       }()}),
       {}, kRiddenOut},
      // Failures the pass gives up on.
      {"503 storm without Retry-After on the node list",
       [=](FaultRun& run) {
         run.server.addFault(status(503, std::nullopt, nodes, -1, "etcd leader changed"));
         run.setReady("node-2");
         ASSERT_TRUE(run.waitForLines(2)) << run.child->stderrSoFar();
       },
       {"error: Get nodes info error: etcd leader changed", "error: Valid nodes count is zero"},
       {{6, 3, {5, 4, 3}}}},
      {"failing namespace list",
       [=](FaultRun& run) {
         run.server.addFault(status(500, std::nullopt, nsList, 1, "namespaces unavailable"));
         run.setReady("node-2");
         ASSERT_TRUE(run.waitForLines(1)) << run.child->stderrSoFar();
       },
       {"error: Get namespace list error: namespaces unavailable"},
       {{6, 3, {5, 4, 3}}}},
      // Every pod GET fails: nothing is counted, nothing deleted; the count
      // of 2 is recorded, so only the rise to 3 trims node-1.
      {"503 storm without Retry-After on every pod GET",
       [=](FaultRun& run) {
         run.server.addFault(status(503, std::nullopt, "/api/v1/namespaces/", -1, "unavailable"));
         run.setReady("node-2");
         ASSERT_TRUE(run.waitForCensusEnd());
       },
       {},
       {{6, 3, {5, 4, 3}}}},
      // 429 storm of 11 answers on a5's pod: its GET gives up after ten
      // retries, so a5 is left out of the census (7 pods, share 4): only a4
      // goes. At the rise to 3, a5 is seen again and is the newest.
      {"429 storm with Retry-After on one pod GET",
       [=](FaultRun& run) {
         run.server.addFault(status(429, "1", podA5, 11, "slow down"));
         run.setReady("node-2");
         ASSERT_TRUE(run.waitForLines(2)) << run.child->stderrSoFar();
       },
       {},
       {{5, 4, {4}}, {5, 3, {5, 3}}}},
      // Watches cut, broken or expired.
      {"watch ends early", watchThrough({fault(Kind::WatchEndEarly, "GET", nodes)}), {}, kAfterIdle},
      {"watch sends a garbage line", watchThrough({fault(Kind::WatchGarbage, "GET", nodes)}), {}, kAfterIdle},
      {"watch cut mid-body", watchThrough({fault(Kind::CloseMidBody, "GET", nodes, "watch=true")}), {}, kAfterIdle},
      {"watch reset", watchThrough({fault(Kind::Reset, "GET", nodes, "watch=true")}), {}, kAfterIdle},
      {"watch gets 410 Expired", watchThrough({fault(Kind::WatchError410, "GET", nodes)}), {}, kAfterIdle},
      // The watch's resource version is compacted away while it reconnects:
      // the next watch is refused with 410 Expired and the watch relists.
      {"watch history compacted",
       [](FaultRun& run) {
         size_t since = run.server.requests().size();
         // The next watch is held until the history is compacted under it.
         auto held = fault(Kind::Delay, "GET", "/api/v1/nodes", "watch=true");
         held.delay = 60s;
         run.server.addFault(held);
         run.server.endWatches();
         ASSERT_TRUE(run.waitForWatches(1, since));
         run.server.touchNode("node-3");
         run.server.compact();
         run.server.releaseDelayed();
         ASSERT_TRUE(run.waitForWatches(2, since)) << run.child->stderrSoFar() << run.requestLog();
         ASSERT_TRUE(testing_support::waitForWatchStream(run.server, 30s)) << run.child->stderrSoFar();
         EXPECT_NE(run.child->stderrSoFar().find("watch of *v1.Node ended with: too old resource version"),
                   std::string::npos)
             << run.child->stderrSoFar();
       },
       {}, kAfterIdle},
      // The relist after a broken watch gets 410 Expired, then is cut mid-body.
      {"relist gets 410 Expired and is cut",
       watchThrough({fault(Kind::WatchGarbage, "GET", nodes), [] {
                       auto f = fault(Kind::Status, "GET", "/api/v1/nodes", "resourceVersion=");
                       f.code = 410;
                       f.reason = "Expired";
                       f.message = "too old resource version";
                       return f;
                     }(),
                     fault(Kind::CloseMidBody, "GET", "/api/v1/nodes", "limit=")}),
       {}, kAfterIdle},
      // The server goes away until the controller has failed to reach it
      // twice, a backoff apart; node-2 turns Ready meanwhile.
      {"server down and back",
       [](FaultRun& run) {
         run.server.stop();
         run.setReady("node-2");
         ASSERT_TRUE(run.waitForStderrCount("Failed to watch", 2)) << run.child->stderrSoFar();
         ASSERT_TRUE(run.server.start());
         ASSERT_TRUE(run.waitForLines(4)) << run.child->stderrSoFar();
       },
       {}, kRiddenOut},
      // The server's name stops resolving while the server is down.
      {"name stops resolving",
       [](FaultRun& run) {
         std::ofstream(run.dnsControlFile()) << "down\n";
         run.server.stop();
         run.setReady("node-2");
         const std::string unresolved = std::string("Could not resolve host: ") + kShimHost;
         ASSERT_TRUE(run.waitForStderrCount(unresolved, 1)) << run.child->stderrSoFar();
         ASSERT_TRUE(run.server.start());
         // Tried again with the server up: two failures more, as the last
         // from before the start may still have been on its way.
         ASSERT_TRUE(run.waitForStderrCount(unresolved, run.stderrCount(unresolved) + 2))
             << run.child->stderrSoFar();
         EXPECT_EQ(run.logLines().size(), 0u) << "nothing happens while the name is gone";
         std::remove(run.dnsControlFile().c_str());
         ASSERT_TRUE(run.waitForLines(4)) << run.child->stderrSoFar();
       },
       {}, kRiddenOut, true},
  };
}

class FaultE2e : public testing::TestWithParam<Case> {};

TEST_P(FaultE2e, KeepsWatchingAndDeletesOnlyWhatTheRulesGive) {
  const Case& c = GetParam();
#ifndef FAULT_RESOLVER_LIB
  if (c.viaShim) GTEST_SKIP() << "no resolver shim in this build";
#endif
  FaultRun run;
  ASSERT_TRUE(run.start(c.viaShim)) << (run.child ? run.child->stderrSoFar() : "server did not start");
  c.meet(run);
  if (HasFatalFailure()) return;
  run.server.clearFaults();

  std::vector<std::string> lines = c.faultLines, paths;
  for (const auto& t : c.trims) expectTrims(lines, paths, t);
  run.setReady("node-3");
  ASSERT_TRUE(run.waitForLines(lines.size())) << run.child->stderrSoFar();
  ASSERT_TRUE(run.server.waitForRequests(
      [&](const auto&) { return run.deleted().size() >= paths.size(); }, 30s));
  // Anything that should not come would have come before the next pass.
  ASSERT_TRUE(testing_support::waitForNextPass(run.server, "node-1", 30s)) << run.requestLog();
  EXPECT_EQ(run.logLines(), lines) << run.child->stderrSoFar() << run.requestLog();
  EXPECT_EQ(run.deleted(), paths);
  EXPECT_FALSE(run.child->wait(0ms).has_value()) << "the controller ended:\n" << run.child->stderrSoFar();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultE2e, testing::ValuesIn(cases()), [](const auto& info) {
  std::string name;
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

}  // namespace

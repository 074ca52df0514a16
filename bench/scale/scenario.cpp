#include "scenario.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "testing/controller_kubeconfig.h"
#include "testing/controller_setup.h"
#include "testing/fake_api_server.h"
#include "testing/fake_api_storm.h"
#include "testing/node_json.h"
#include "testing/proc_stats.h"
#include "testing/scratch_dir.h"
#include "testing/subprocess.h"
#include "testing/test_certs.h"
#include "testing/utc_time.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace scale {

namespace {

using Clock = std::chrono::steady_clock;
using Requests = std::vector<fake::RecordedRequest>;
using namespace std::chrono_literals;

bool isPassNodeList(const fake::RecordedRequest& r) {
  // The pass lists nodes bare; the node watch's lists carry a version or a limit.
  return r.method == "GET" && r.path == "/api/v1/nodes" && r.query.empty();
}
bool isNamespaceList(const fake::RecordedRequest& r) {
  return r.method == "GET" && r.path == "/api/v1/namespaces";
}
bool isPodGet(const fake::RecordedRequest& r) {
  return r.method == "GET" && r.path.size() > 17 && r.path.compare(r.path.size() - 17, 17, "/pods/minio-pod-0") == 0;
}
int countOf(const Requests& reqs, bool (*what)(const fake::RecordedRequest&)) {
  return static_cast<int>(std::count_if(reqs.begin(), reqs.end(), what));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A token of our own for this run only; it is never printed.
std::string randomToken() {
  unsigned char raw[24];
  RAND_bytes(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (unsigned char c : raw) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

std::string creationTime(int i) {
  return testing_support::rfc3339Utc(std::chrono::system_clock::from_time_t(1717200000 + static_cast<std::time_t>(i) * 37));
}

std::string lastLines(const std::string& text, int n) {
  size_t pos = text.size();
  for (int i = 0; i <= n && pos != std::string::npos && pos > 0; ++i) pos = text.rfind('\n', pos - 1);
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

// One scenario's run against the started controller, phase by phase. Each
// phase returns false when the run cannot go on; result.harnessError then
// says why.
struct Run {
  const ScenarioConfig& cfg;
  fake::FakeApiServer& server;
  testing_support::Child& child;
  ScenarioResult& result;
  const std::vector<std::string>& names;  // every node; the last one is the flipper
  Clock::time_point startedAt;

  int readyNodes() const { return cfg.nodes - 1; }
  const std::string& flipper() const { return names.back(); }
  int pid() const { return child.pid(); }

  bool alive() {
    if (!result.harnessError.empty()) return false;
    if (auto code = child.wait(0ms)) {
      result.harnessError = "controller ended with status " + std::to_string(*code) + "; its last lines:\n" +
                            lastLines(child.stderrSoFar(), 8);
      return false;
    }
    return true;
  }

  // Waits for pred over the recorded requests, in slices so a dead controller
  // is noticed at once. On timeout records a harness error naming `what`.
  // pred also runs at least every `slice`, so it can sample the process.
  bool waitFor(const std::function<bool(const Requests&)>& pred, Clock::duration timeout, const std::string& what,
               Clock::duration maxSlice = 1s) {
    const auto deadline = Clock::now() + timeout;
    while (alive()) {
      auto slice = std::min<Clock::duration>(deadline - Clock::now(), maxSlice);
      if (slice <= Clock::duration::zero()) {
        result.harnessError = "timed out waiting for " + what;
        return false;
      }
      if (server.waitForRequests(pred, std::chrono::duration_cast<std::chrono::milliseconds>(slice))) return true;
    }
    return false;
  }

  // Sleeps, watching that the controller stays up.
  bool pause(Clock::duration d) {
    const auto until = Clock::now() + d;
    while (alive() && Clock::now() < until) std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 200ms));
    return alive();
  }

  // 1. First list and watch, then a first pass: a census of no namespaces yet,
  //    so the process settles before the resync floods it with passes.
  bool settle() {
    Clock::time_point watchAt{};
    auto watching = [&watchAt](const Requests& reqs) {
      auto it = std::find_if(reqs.begin(), reqs.end(),
                             [](const auto& r) { return r.query.find("watch=true") != std::string::npos; });
      if (it != reqs.end()) watchAt = it->time;
      return it != reqs.end();
    };
    if (!waitFor(watching, 180s, "the node watch")) return false;
    result.startToWatchSeconds = seconds(watchAt - startedAt);
    // The change below is a notification once the stream is open.
    if (!server.waitForOpenWatches(1, 60s)) {
      result.harnessError = "timed out waiting for the node watch's stream to open";
      return false;
    }
    server.clearRequests();
    server.touchNode(names[0]);
    if (!waitFor([](const Requests& r) { return countOf(r, isNamespaceList) >= 1; }, 60s, "the first pass")) return false;
    if (!pause(2s)) return false;
    const testing_support::ProcStats idle = testing_support::readProcStats(pid());
    result.idleRssKb = idle.rssKib;
    result.idleAnonKb = idle.anonKib;
    return true;
  }

  // 2. The census: namespaces with their managed pods spread over the Ready
  //    nodes, then a node turns Ready.
  bool census() {
    for (int i = 0; i < cfg.namespaces; ++i) {
      const std::string ns = fake::realisticNamespaceName(i);
      server.addNamespace(ns);
      server.addPod(ns, "minio-pod-0", names[static_cast<size_t>(i % readyNodes())], creationTime(i));
    }
    server.clearRequests();
    server.setNodeConditions(flipper(), {{"Ready", "True"}});
    const int m = cfg.namespaces;
    auto censusDone = [m](const Requests& reqs) {
      auto ns = std::find_if(reqs.begin(), reqs.end(), isNamespaceList);
      return ns != reqs.end() && std::count_if(ns, reqs.end(), isPodGet) >= m;
    };
    const auto censusTimeout = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(result.censusBoundSeconds * 1.5 + 120));
    if (!waitFor(censusDone, censusTimeout, "the census")) return false;
    Requests reqs = server.requests();
    auto ns = std::find_if(reqs.begin(), reqs.end(), isNamespaceList);
    Clock::time_point last = ns->time;
    int gets = 0;
    for (auto it = ns; it != reqs.end(); ++it)
      if (isPodGet(*it)) {
        last = it->time;
        ++gets;
      }
    result.podGets = gets;
    result.censusSeconds = seconds(last - ns->time);
    return true;
  }

  // 3. Passes with a stable Ready count: a node change each, nothing else.
  bool stablePasses() {
    server.clearRequests();
    const bool reset = testing_support::resetPeakRss(pid());
    result.peakSinceStart = !reset;
    const int k = std::max(1, cfg.stablePasses);
    for (int i = 0; i <= k; ++i) server.touchNode(names[static_cast<size_t>(i % readyNodes())]);
    if (!waitFor([](const Requests& r) { return countOf(r, isPassNodeList) >= 1; }, 120s, "a stable pass"))
      return false;
    const double cpu0 = testing_support::readProcStats(pid()).cpuSeconds;
    // RssAnon has no peak of its own in /proc: sample it while the passes run.
    auto sampleAnon = [&](const Requests& r) {
      result.passAnonMaxKb = std::max(result.passAnonMaxKb, testing_support::readProcStats(pid()).anonKib);
      return countOf(r, isPassNodeList) >= k + 1;
    };
    if (!waitFor(sampleAnon, std::chrono::seconds(60 + 10 * k), std::to_string(k) + " stable passes", 20ms))
      return false;
    const testing_support::ProcStats after = testing_support::readProcStats(pid());
    result.cpuPerPass = (after.cpuSeconds - cpu0) / k;
    result.passesMeasured = k;
    result.passPeakKb = after.hwmKib;
    return true;
  }

  // 4. The heartbeat storm: memory over time, and a Ready rise half-way.
  bool storm() {
    if (cfg.stormSeconds <= 0) return true;
    result.stormRun = true;
    server.clearRequests();
    server.setNodeConditions(flipper(), {{"Ready", "False"}});  // the next pass records the fall
    std::vector<std::string> stormNodes(names.begin(), names.end() - 1);
    fake::HeartbeatStorm storm(server, stormNodes, cfg.stormRate);
    storm.start();
    std::optional<Clock::time_point> flipUp;
    const std::vector<std::pair<double, long>> samples = sampleStorm(flipUp);
    storm.stop();
    result.stormEvents = storm.events();
    if (!result.harnessError.empty()) return false;
    result.stormPasses = countOf(server.requests(), isPassNodeList);
    summarizeStormMemory(samples);
    return !flipUp || riseToCensus(*flipUp);
  }

  // RSS once a second while the storm blows; half-way, the flipper turns
  // Ready (flipUp says when).
  std::vector<std::pair<double, long>> sampleStorm(std::optional<Clock::time_point>& flipUp) {
    std::vector<std::pair<double, long>> samples;
    const auto start = Clock::now();
    while (alive()) {
      const double t = seconds(Clock::now() - start);
      if (t >= cfg.stormSeconds) break;
      samples.emplace_back(t, testing_support::readProcStats(pid()).rssKib);
      if (!flipUp && t >= cfg.stormSeconds / 2) {
        if (countOf(server.requests(), isPassNodeList) == 0) {
          result.harnessError = "no pass ran during the first half of the storm";
          break;
        }
        server.setNodeConditions(flipper(), {{"Ready", "True"}});
        flipUp = Clock::now();
      }
      std::this_thread::sleep_for(1s);
    }
    return samples;
  }

  void summarizeStormMemory(const std::vector<std::pair<double, long>>& samples) {
    const double window = std::min(60.0, cfg.stormSeconds / 3);
    result.stormWindowSeconds = window;
    long firstSum = 0, lastSum = 0, firstN = 0, lastN = 0;
    for (auto [t, rss] : samples) {
      result.stormRssMaxKb = std::max(result.stormRssMaxKb, rss);
      if (t < window) firstSum += rss, ++firstN;
      if (t >= cfg.stormSeconds - window - 1) lastSum += rss, ++lastN;
    }
    if (firstN) result.stormRssFirstKb = firstSum / firstN;
    if (lastN) result.stormRssLastKb = lastSum / lastN;
  }

  // The census after the rise may come after the storm ended; waits a
  // bounded while for it.
  bool riseToCensus(Clock::time_point at) {
    auto isCensusAfter = [at](const fake::RecordedRequest& r) { return isNamespaceList(r) && r.time > at; };
    auto censusAfterFlip = [&](const Requests& reqs) { return std::any_of(reqs.begin(), reqs.end(), isCensusAfter); };
    const auto deadline = Clock::now() + 120s;
    while (alive() && Clock::now() < deadline) {
      if (server.waitForRequests(censusAfterFlip, 1s)) break;
    }
    if (!result.harnessError.empty()) return false;
    Requests reqs = server.requests();
    auto it = std::find_if(reqs.begin(), reqs.end(), isCensusAfter);
    if (it != reqs.end()) result.riseToCensusSeconds = seconds(it->time - at);
    result.riseWaitedSeconds = seconds(Clock::now() - at);
    return true;
  }
};

}  // namespace

double censusBound(int namespaces) { return std::max(0.0, (namespaces + 1 - 10) / 5.0); }

ScenarioResult runScenario(const ScenarioConfig& cfg) {
  ScenarioResult result;
  result.censusBoundSeconds = censusBound(cfg.namespaces);
  if (cfg.nodes < 2) {
    result.harnessError = "at least 2 nodes are needed";
    return result;
  }
  const std::string token = randomToken();
  fake::ServerOptions opts = testing_support::tlsServerOptions(token);
  opts.realisticObjects = true;
  fake::FakeApiServer server(opts);
  if (!server.start()) {
    result.harnessError = "the fake API server did not start";
    return result;
  }

  // Every node Ready but the last, which turns Ready to make the count rise.
  std::vector<std::string> names;
  for (int i = 0; i < cfg.nodes; ++i) {
    names.push_back(fake::realisticNodeName(i));
    server.addNode(names.back(), {{"Ready", i == cfg.nodes - 1 ? "False" : "True"}});
  }

  const testing_support::ScratchDir scratch("scale");
  auto [kubeconfig, writeErr] = scratch.write(
      "kubeconfig", testing_support::controllerKubeconfig(server.url(), testing_support::testCerts().caFile, token));
  if (writeErr) {
    result.harnessError = writeErr.message();
    return result;
  }
  // No pod is ever over its share, so passes delete nothing and every pass is alike.
  const auto startedAt = Clock::now();
  testing_support::Child child(cfg.controllerBin, testing_support::controllerRunOptions(kubeconfig, 1000000));
  Run run{cfg, server, child, result, names, startedAt};
  if (run.settle() && run.census() && run.stablePasses() && run.storm()) run.alive();
  return result;
}

}  // namespace scale

// soak: runs the built controller for a bounded time against a simulated
// cluster that keeps changing (heartbeats every second, nodes turning NotReady
// and Ready again, nodes removed and added) with a fault about every 20 s,
// and checks that
//   - every rise of the Ready count was acted on: a census followed, and once
//     the cluster was quiet no node carried more than the rules allow;
//   - the controller's resident memory (anonymous within 1 MiB, all of it
//     within 2 MiB, medians of the first and the last minute), descriptors and
//     threads (last minute's median at most the first minute's maximum) did
//     not grow;
//   - the controller stayed alive.
// Prints a short table; exits 1 with a message when a check fails, 2 on bad
// usage or when the run could not be set up. Timings are printed, never judged.
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "proc_sample.h"
#include "request_log.h"
#include "soak_cluster.h"
#include "testing/controller_kubeconfig.h"
#include "testing/controller_setup.h"
#include "testing/fake_api_server.h"
#include "testing/scratch_dir.h"
#include "testing/subprocess.h"
#include "testing/test_certs.h"
#include "testing/utc_time.h"
#include "testing/wait_until.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Not a real credential: only the fake server accepts it.
constexpr const char* kToken = "soak-run-token-7d2e";
constexpr int kMaxPodCnt = 3;
constexpr int kNamespaces = 20;
constexpr int kMinNodes = 4, kMaxNodes = 7;
constexpr auto kRecreateDelay = 500ms;
constexpr auto kFaultEvery = 20s;
// Quiet: no census read or deletion for this long (a retried request waits 1 s).
constexpr auto kQuiet = 2500ms;
// Allocator noise and lazily grown buffers, not a leak: the last minute's
// median anonymous memory may exceed the first minute's by this much. Whole
// RSS gets more room: library pages come in as rarer paths (the faults' error
// handling) first run, and stay.
constexpr long kAnonToleranceKib = 1024;
constexpr long kRssToleranceKib = 2048;

struct Options {
  double minutes = 3;
  std::string binary = POD_REBALANCER_BIN;
  unsigned seed = 0;
};

bool parseOptions(int argc, char** argv, Options& o) {
  o.seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const std::string& name) -> const char* {
      if (a == name && i + 1 < argc) return argv[++i];
      if (a.rfind(name + "=", 0) == 0) return argv[i] + name.size() + 1;
      return nullptr;
    };
    if (const char* v = value("--minutes")) {
      o.minutes = std::atof(v);
    } else if (const char* v = value("--binary")) {
      o.binary = v;
    } else if (const char* v = value("--seed")) {
      o.seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: soak [--minutes N] [--binary PATH] [--seed N]\n");
      return false;
    }
  }
  if (!(o.minutes > 0)) {
    std::fprintf(stderr, "soak: --minutes must be positive\n");
    return false;
  }
  return true;
}

// Every second, until stopped: the controller's figures.
class Sampler {
 public:
  Sampler(pid_t pid, Clock::time_point start) : pid_(pid), start_(start), thread_([this] { run(); }) {}
  ~Sampler() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<soak::ProcSample> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      const double at = std::chrono::duration<double>(Clock::now() - start_).count();
      lock.unlock();
      auto s = soak::sampleProcess(pid_, at);
      lock.lock();
      if (s) samples_.push_back(*s);
      cv_.wait_for(lock, 1s, [&] { return stopped_; });
    }
  }
  const pid_t pid_;
  const Clock::time_point start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<soak::ProcSample> samples_;
  std::thread thread_;
};

// Touches one node a second: the steady stream of MODIFIED events.
class Heartbeat {
 public:
  Heartbeat(soak::SoakCluster& cluster, unsigned seed) : cluster_(cluster), rng_(seed), thread_([this] { run(); }) {}
  ~Heartbeat() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, 1s, [&] { return stopped_; })) {
      auto loads = cluster_.loads();
      if (loads.empty()) continue;
      cluster_.touchNode(loads[rng_() % loads.size()].name);
    }
  }
  soak::SoakCluster& cluster_;
  std::mt19937 rng_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

struct Tally {
  int rises = 0, acted = 0, falls = 0, removed = 0, added = 0, evictions = 0;
  std::map<std::string, int> faults;
  std::vector<double> censusDelays;  // seconds from a rise to its census
};

std::string describeLoads(const std::vector<fakecluster::NodeLoad>& loads) {
  std::string out;
  for (const auto& n : loads)
    out += (out.empty() ? "" : ", ") + n.name + (n.ready ? "" : "(NotReady)") + "=" + std::to_string(n.pods);
  return out;
}

std::string lastLines(const std::string& text, size_t n) {
  if (text.empty()) return "(nothing)\n";
  size_t start = text.size();
  // One newline more than n: the last line's own.
  for (size_t k = 0; k <= n; ++k) {
    const size_t nl = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
    if (nl == std::string::npos) return text;
    start = nl;
  }
  return text.substr(start + 1);
}

class Run {
 public:
  Run(unsigned seed, fake::FakeApiServer& server, soak::SoakCluster& cluster, testing_support::Child& child)
      : server_(server), cluster_(cluster), child_(child), rng_(seed) {}

  // Empty when every check passed, otherwise what failed.
  std::string drive(Clock::time_point until) {
    // The first pass after start-up always counts as a rise (from 0).
    ++tally.rises;
    if (auto err = awaitActed(started_, "start-up"); !err.empty()) return err;
    auto lastFault = Clock::now();
    size_t nextFault = 0;
    while (Clock::now() < until) {
      server_.clearRequests();
      const bool faultDue = Clock::now() - lastFault >= kFaultEvery;
      std::string err = cycle(faultDue ? &nextFault : nullptr);
      if (!err.empty()) return err;
      if (faultDue) lastFault = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 2000));
    }
    return "";
  }

  Tally tally;

 private:
  double since(Clock::time_point t) const { return std::chrono::duration<double>(t - started_).count(); }

  bool controllerEnded() { return child_.wait(0ms).has_value(); }

  // Polls every 100 ms; false on timeout or when the controller has ended.
  bool waitWhileRunning(const std::function<bool()>& pred, std::chrono::seconds timeout) {
    bool held = false;
    testing_support::waitUntil([&] { return (held = pred()) || controllerEnded(); }, timeout, 100ms);
    return held;
  }

  std::string ended() {
    auto code = child_.wait(0ms);
    if (!code) return "";
    return "the controller ended (status " + std::to_string(*code) + "); its last lines:\n" +
           lastLines(child_.stderrSoFar(), 20);
  }

  // After a rise at `rise`: a census, then quiet, then an even placement.
  std::string awaitActed(Clock::time_point rise, const std::string& what) {
    const auto namespaces = cluster_.namespaces();
    std::optional<Clock::time_point> census;
    const std::string label = "rise " + std::to_string(tally.rises) + " (" + what + ") at " +
                              std::to_string(static_cast<int>(since(rise))) + " s";
    if (!waitWhileRunning([&] { return (census = soak::censusAfter(server_.requests(), rise, namespaces)).has_value(); },
                   60s)) {
      if (auto e = ended(); !e.empty()) return e;
      return label + ": missed: no namespace list and pod reads followed within 60 s; the controller's last lines:\n" +
             lastLines(child_.stderrSoFar(), 20);
    }
    tally.censusDelays.push_back(std::chrono::duration<double>(*census - rise).count());
    if (!waitWhileRunning(
            [&] {
              return cluster_.pending() == 0 &&
                     Clock::now() - soak::lastPassWork(server_.requests(), *census) >= kQuiet;
            },
            60s)) {
      if (auto e = ended(); !e.empty()) return e;
      return label + ": the cluster did not settle within 60 s after the census";
    }
    auto loads = cluster_.loads();
    auto excess = fakecluster::excessNodes(loads, kMaxPodCnt);
    if (!excess.empty())
      return label + ": placement not even once quiet (share " + std::to_string(fakecluster::evenShare(loads)) +
             ", max-pod-cnt " + std::to_string(kMaxPodCnt) + "): " + describeLoads(loads);
    ++tally.acted;
    return "";
  }

  std::string cycle(size_t* nextFault) {
    auto loads = cluster_.loads();
    std::vector<std::string> ready;
    for (const auto& n : loads)
      if (n.ready) ready.push_back(n.name);
    // The fall: a Ready node goes away or turns NotReady (its pods evicted now and then).
    const std::string node = ready[rng_() % ready.size()];
    const bool remove = loads.size() > static_cast<size_t>(kMinNodes) && rng_() % 2 == 0;
    const auto fall = Clock::now();
    if (remove) {
      cluster_.removeNode(node);
      ++tally.removed;
    } else {
      cluster_.setReady(node, false);
      if (rng_() % 2 == 0) cluster_.evict(node), ++tally.evictions;
    }
    ++tally.falls;
    // A pass must see the lower count before the rise, or there is no rise to see.
    if (!waitWhileRunning([&] { return soak::passListedNodesAfter(server_.requests(), fall) && cluster_.pending() == 0; },
                   30s)) {
      if (auto e = ended(); !e.empty()) return e;
      return "no pass read the nodes within 30 s after node " + node + " went " + (remove ? "away" : "NotReady");
    }

    std::optional<soak::FaultKind> fault;
    if (nextFault) {
      fault = soak::kAllFaults[*nextFault % soak::kAllFaults.size()];
      ++*nextFault;
      ++tally.faults[soak::faultName(*fault)];
      soak::beginFault(server_, *fault);
    }
    // The rise: the node comes back (a removed one under a new name), sometimes with another new one.
    const auto rise = Clock::now();
    std::string what;
    if (remove) {
      cluster_.addNode("node-" + std::to_string(++nodeSerial_), true);
      ++tally.added;
      what = "node added";
    } else {
      cluster_.setReady(node, true);
      what = node + " Ready again";
    }
    if (cluster_.loads().size() < static_cast<size_t>(kMaxNodes) && rng_() % 4 == 0) {
      cluster_.addNode("node-" + std::to_string(++nodeSerial_), true);
      ++tally.added;
      what += " and a node added";
    }
    if (fault) {
      what += ", " + std::string(soak::faultName(*fault));
      if (!soak::endFault(server_, *fault)) return "the fake API server would not start again";
    }
    ++tally.rises;
    std::string err = awaitActed(rise, what);
    server_.clearFaults();
    return err;
  }

  fake::FakeApiServer& server_;
  soak::SoakCluster& cluster_;
  testing_support::Child& child_;
  std::mt19937 rng_;
  int nodeSerial_ = 5;
  const Clock::time_point started_ = Clock::now();
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Five Ready nodes; the twenty managed pods crowd the first two, oldest first.
void seedCluster(soak::SoakCluster& cluster) {
  for (int i = 1; i <= 5; ++i) cluster.addNode("node-" + std::to_string(i), true);
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kNamespaces; ++i) {
    char ns[32];
    std::snprintf(ns, sizeof ns, "tenant-%02d", i + 1);
    cluster.addNamespace(ns);
    const std::string node = i < 9 ? "node-1" : i < 15 ? "node-2" : "node-" + std::to_string(3 + i % 3);
    cluster.placePod(ns, node, testing_support::rfc3339Utc(now - std::chrono::minutes(60 - i)));
  }
  cluster.addNamespace("kube-system");  // no managed pod
}

// What the controller's standard error holds.
struct LogCounts {
  int deletes = 0, errors = 0;
  int diagnostics = 0;  // the client's own warning and error lines (the faults show up there)
};

LogCounts countLogLines(const std::string& log) {
  LogCounts c;
  for (size_t p = 0; (p = log.find("level=info msg=\"Delete ns:", p)) != std::string::npos; ++p) ++c.deletes;
  for (size_t p = 0; (p = log.find("level=error", p)) != std::string::npos; ++p) ++c.errors;
  for (size_t p = 0; p < log.size(); p = log.find('\n', p) + 1) {
    if ((log[p] == 'E' || log[p] == 'W') && p + 1 < log.size() && std::isdigit(static_cast<unsigned char>(log[p + 1])))
      ++c.diagnostics;
    if (log.find('\n', p) == std::string::npos) break;
  }
  return c;
}

void printFigures(double span, const soak::WindowFigures& first, const soak::WindowFigures& last) {
  std::printf("                   first %3.0f s      last %3.0f s\n", span, span);
  std::printf("RSS KiB median   %10ld      %10ld\n", first.rssMedian, last.rssMedian);
  std::printf("RSS KiB max      %10ld      %10ld\n", first.rssMax, last.rssMax);
  std::printf("anon KiB median  %10ld      %10ld\n", first.anonMedian, last.anonMedian);
  std::printf("FDs median/max   %6ld/%-6ld     %6ld/%-6ld\n", first.fdsMedian, first.fdsMax, last.fdsMedian, last.fdsMax);
  std::printf("threads med/max  %6ld/%-6ld     %6ld/%-6ld\n", first.threadsMedian, first.threadsMax,
              last.threadsMedian, last.threadsMax);
}

void printTally(const Tally& tally, const LogCounts& log, int apiDeletions, double total, size_t samples) {
  std::printf("rises %d, acted on %d; falls %d (%d removals, %d evictions), nodes added %d\n", tally.rises,
              tally.acted, tally.falls, tally.removed, tally.evictions, tally.added);
  std::printf("controller: %d deletions logged, %d error lines, %d client warnings/errors; %d pods deleted through the API\n",
              log.deletes, log.errors, log.diagnostics, apiDeletions);
  std::string faults;
  int faultTotal = 0;
  for (const auto& [name, n] : tally.faults) faults += (faults.empty() ? "" : ", ") + name + " " + std::to_string(n), faultTotal += n;
  std::printf("faults injected %d (%s)\n", faultTotal, faults.c_str());
  std::vector<double> d = tally.censusDelays;
  std::printf("census after a rise: median %.2f s, max %.2f s; run %.0f s, %zu samples\n", median(d),
              d.empty() ? 0.0 : *std::max_element(d.begin(), d.end()), total, samples);
}

// Why the run failed ("" when it passed): the drive's own failure first,
// then a dead controller, then growth from the first window to the last.
std::string judge(std::string failure, bool alive, const soak::WindowFigures& first, const soak::WindowFigures& last) {
  if (failure.empty() && !alive) failure = "the controller died";
  if (failure.empty() && (first.samples == 0 || last.samples == 0)) failure = "no samples of the controller";
  if (failure.empty() && last.anonMedian > first.anonMedian + kAnonToleranceKib)
    failure = "anonymous memory grew: last median " + std::to_string(last.anonMedian) + " KiB > first median " +
              std::to_string(first.anonMedian) + " KiB + " + std::to_string(kAnonToleranceKib) + " KiB";
  if (failure.empty() && last.rssMedian > first.rssMedian + kRssToleranceKib)
    failure = "resident memory grew: last median " + std::to_string(last.rssMedian) + " KiB > first median " +
              std::to_string(first.rssMedian) + " KiB + " + std::to_string(kRssToleranceKib) + " KiB";
  if (failure.empty() && last.fdsMedian > first.fdsMax)
    failure = "open descriptors grew: last median " + std::to_string(last.fdsMedian) + " > first max " +
              std::to_string(first.fdsMax);
  if (failure.empty() && last.threadsMedian > first.threadsMax)
    failure = "threads grew: last median " + std::to_string(last.threadsMedian) + " > first max " +
              std::to_string(first.threadsMax);
  return failure;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parseOptions(argc, argv, opts)) return 2;
  if (::access(opts.binary.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "soak: cannot run %s\n", opts.binary.c_str());
    return 2;
  }

  fake::ServerOptions so = testing_support::tlsServerOptions(kToken);
  so.bookmarkInterval = 5s;
  fake::FakeApiServer server(so);
  if (!server.start()) {
    std::fprintf(stderr, "soak: the fake API server did not start\n");
    return 2;
  }
  soak::SoakCluster cluster(server, kRecreateDelay);
  cluster.start();
  seedCluster(cluster);

  testing_support::ScratchDir dir("soak");
  const std::string kubeconfig =
      testing_support::controllerKubeconfig(server.url(), testing_support::testCerts().caFile, kToken);
  auto [kubeconfigPath, werr] = dir.write("kubeconfig", kubeconfig);
  if (werr) {
    std::fprintf(stderr, "soak: %s\n", werr.message().c_str());
    return 2;
  }

  const auto start = Clock::now();
  testing_support::Child child(opts.binary, testing_support::controllerRunOptions(kubeconfigPath, kMaxPodCnt));
  Sampler sampler(child.pid(), start);
  std::printf("soak: %.1f min, seed %u, controller pid %d\n", opts.minutes, opts.seed, child.pid());
  std::fflush(stdout);

  std::string failure;
  Tally tally;
  {
    Heartbeat heartbeat(cluster, opts.seed + 1);
    Run run(opts.seed, server, cluster, child);
    failure = run.drive(start + std::chrono::milliseconds(static_cast<long>(opts.minutes * 60000)));
    tally = run.tally;
  }
  sampler.stop();
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  const auto samples = sampler.samples();
  const bool alive = !child.wait(0ms).has_value();
  const std::string log = child.stderrSoFar();
  child.kill(SIGKILL);
  child.wait(5s);
  cluster.stop();

  // First and last minute (a third of the run each when it is shorter than three minutes).
  const double span = std::min(60.0, total / 3);
  const auto first = soak::window(samples, 0, span);
  const auto last = soak::window(samples, total - span, total + 1);
  printFigures(span, first, last);
  printTally(tally, countLogLines(log), cluster.apiDeletions(), total, samples.size());

  failure = judge(failure, alive, first, last);
  if (!failure.empty()) {
    std::printf("soak: FAILED: %s\n", failure.c_str());
    return 1;
  }
  std::printf("soak: passed\n");
  return 0;
}

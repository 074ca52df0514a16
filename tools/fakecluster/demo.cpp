/*
 * Plays a scripted two-step demonstration: it seeds a simulated cluster, runs the real controller
 * as a child against it, changes a node twice and reports how the pods moved. Controller output
 * and scheduler events meet in one LineQueue, which the thread in run() drains and prints while it
 * waits. After each change settle() decides whether the cluster has come to rest, and a failure at
 * any step ends the run with exit code 1. The order is fixed: server, seeded cluster, scheduler,
 * then controller, and the controller is the first to be stopped.
 */
#include "tool_options.h"

#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <unistd.h>

#include "cluster_setup.h"
#include "controller_process.h"
#include "placement.h"
#include "scheduler.h"
#include "screen.h"
#include "sim_cluster.h"
#include "testing/scratch_dir.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace fakecluster {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both prefixes are padded to the same width, so the two sources line up in the output.
constexpr const char* kControllerPrefix = "  controller | ";
constexpr const char* kClusterPrefix = "  cluster    | ";

std::string seconds(Clock::duration d) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

// What a pass with a risen Ready count should do now, in words.
std::string expectation(const std::vector<NodeLoad>& loads, long long maxPodCnt) {
  // With the demo's 12 pods the share is 12 / 3 = 4 in step 1 and 12 / 4 = 3 once node-4 is Ready.
  std::string text = fmt::format("  {} managed pods over {} Ready nodes: a share of {} per node (rounded up).",
                                 podCount(loads), readyCount(loads), evenShare(loads));
  auto excess = excessNodes(loads, maxPodCnt);
  if (excess.empty())
    return text + fmt::format("\n  No node carries more than both -max-pod-cnt={} and the share: nothing should go.",
                              maxPodCnt);
  for (const auto& e : excess)
    text += fmt::format("\n  {} carries {}, more than -max-pod-cnt={} and the share: its {} should go.", e.node,
                        e.pods, maxPodCnt, e.extra == 1 ? std::string("newest pod") : fmt::format("{} newest pods", e.extra));
  return text;
}

class Demo {
 public:
  // The members are built in declaration order, not in the order of this list. The scheduler's
  // callback reaches lines_ through `this`, so the queue has to be declared before the scheduler.
  // The options are held by reference and must outlive the object.
  explicit Demo(const ToolOptions& o)
      : options_(o),
        setup_(serverSetup(o.tls, o.port)),
        server_(setup_.options),
        cluster_(server_),
        scheduler_(server_, cluster_, {o.recreateDelay, [this](const SchedulerEvent& e) { onEvent(e); }}) {}

  int run() {
    say("pod-rebalancer demo: the real controller against a simulated cluster on 127.0.0.1.\n"
        "When the number of Ready nodes rises, the controller finds the pod \"minio-pod-0\" in every\n"
        "namespace and deletes the newest from each node that carries more than -max-pod-cnt of them,\n"
        "down to an even share per Ready node; the cluster re-creates them on the emptiest Ready node.\n");
    // The controller is tried only once the cluster is up, since its kubeconfig needs the server's
    // URL. Each function has already said what went wrong, and the destructors stop whatever was
    // started.
    if (!startCluster() || !startController()) return 1;

    before_ = cluster_.loads();
    say("Placement before:");
    say(formatPlacement(before_));

    say("Step 1: the controller acts only on a change; here the first pass sees 3 Ready nodes.");
    say("  The cluster touches node-2: a change event with nothing changed.");
    say(expectation(cluster_.loads(), options_.maxPodCnt));
    // Taken before the touch, so the time of step 1 includes the controller's reaction to the
    // event.
    const auto t0 = Clock::now();
    if (Error err = cluster_.touchNode("node-2")) return fail(err);
    if (!settle()) return fail();
    const auto t1 = Clock::now();
    say(fmt::format("  settled after {}: {}\n", seconds(t1 - t0), countsText(cluster_.loads())));

    say("Step 2: node-4 becomes Ready; the Ready count rises from 3 to 4.");
    // Told before the change: once it is made, the controller may act at once.
    auto next = cluster_.loads();
    // Changes only the local copy, so that the forecast counts node-4 as Ready while the cluster
    // still has it NotReady.
    for (auto& n : next) n.ready = n.ready || n.name == "node-4";
    say(expectation(next, options_.maxPodCnt));
    if (Error err = cluster_.setReady("node-4", true)) return fail(err);
    if (!settle()) return fail();
    const auto t2 = Clock::now();
    say(fmt::format("  settled after {}: {}\n", seconds(t2 - t1), countsText(cluster_.loads())));

    // Taken while everything still runs, so the summary shows the state that settle() accepted.
    const auto after = cluster_.loads();
    say("Placement after:");
    say(formatPlacement(after));

    // stop() joins the reader thread, so every line the controller wrote is queued by the time the
    // next statement drains the queue. Draining first could lose its last lines.
    const std::string ended = controller_.stop();
    sayAll(lines_.take(Clock::now()));
    scheduler_.stop();
    server_.stop();

    say("Summary");
    say(fmt::format("  deletions: {} (each logged by the controller as \"Delete ns:... pod minio-pod-0 time:...\")",
                    scheduler_.deletions()));
    say(fmt::format("  pods per node before: {}", countsText(before_)));
    say(fmt::format("  pods per node after:  {}", countsText(after)));
    say(fmt::format("  converged in {} (step 1 {}, step 2 {})", seconds(t2 - t0), seconds(t1 - t0), seconds(t2 - t1)));
    say(fmt::format("  controller stopped ({}), API server stopped", ended));
    return 0;
  }

 private:
  void onEvent(const SchedulerEvent& e) {
    // The controller's own line already tells of a deletion; only wake the waiter.
    if (e.kind == SchedulerEvent::Kind::Deleted) return lines_.poke();
    lines_.push(kClusterPrefix + describe(e));
  }

  bool startCluster() {
    if (!server_.start()) {
      say("fakecluster: the simulated API server did not start");
      return false;
    }
    if (Error err = seedDemoCluster(cluster_, std::chrono::system_clock::now())) {
      say("fakecluster: cannot set up the cluster: " + err.message());
      return false;
    }
    // Started only after seeding has succeeded, so a failed setup leaves no scheduler running.
    scheduler_.start();
    const auto loads = cluster_.loads();
    say(fmt::format("{}API server at {}: {} nodes ({} Ready), {} namespaces, {} managed pods", kClusterPrefix,
                    server_.url(), loads.size(), readyCount(loads), cluster_.namespaceCount(), podCount(loads)));
    return true;
  }

  bool startController() {
    // A missing or non-executable program is reported here, before a scratch directory is made or
    // a child is spawned.
    if (::access(options_.controller.c_str(), X_OK) != 0) {
      say("fakecluster: cannot run the controller at " + options_.controller);
      return false;
    }
    // Kept in a member because the controller is given a path inside it. It is declared before
    // controller_, so it is destroyed only after the child has been stopped.
    dir_.emplace("fakecluster");
    auto [kubeconfig, writeErr] = dir_->write("kubeconfig", fakeclusterKubeconfig(server_.url(), setup_.caFile));
    if (writeErr) {
      say("fakecluster: " + writeErr.message());
      return false;
    }
    ControllerLaunch launch;
    launch.program = options_.controller;
    launch.args = {"pod-rebalancer", "-kubeconfig=" + kubeconfig, "-max-pod-cnt=" + std::to_string(options_.maxPodCnt)};
    // A small environment of our own: no proxy settings from the caller may
    // send the controller's loopback requests elsewhere.
    launch.env = {{"PATH", "/usr/bin:/bin"}};
    // The child inherits nothing, so TZ has to be handed on by name; it is left out when the
    // caller has none.
    if (const char* tz = std::getenv("TZ")) launch.env["TZ"] = tz;
    // Both callbacks run on the reader thread and only use the queue; the printing is left to the
    // thread in run().
    launch.onLine = [this](const std::string& line) { lines_.push(kControllerPrefix + line); };
    launch.onEnd = [this] { lines_.poke(); };
    say(fmt::format("{}starting {} -kubeconfig={} -max-pod-cnt={}", kClusterPrefix, options_.controller, kubeconfig,
                    options_.maxPodCnt));
    if (Error err = controller_.start(std::move(launch))) {
      say("fakecluster: cannot start the controller: " + err.message());
      return false;
    }

    // Its first list is in the cache once the watch's stream is open; a
    // change made before that would only be part of the list, not a
    // notification.
    const auto deadline = Clock::now() + 20s;
    // Waits in slices of 200 ms, so that between them the controller's output is shown and an
    // early exit is noticed without sitting out the full 20 s.
    while (!server_.waitForOpenWatches(1, 200ms)) {
      sayAll(lines_.take(Clock::now()));
      if (auto how = controller_.ended()) {
        say(fmt::format("fakecluster: the controller ended ({}) before it watched the nodes", *how));
        return false;
      }
      if (Clock::now() >= deadline) {
        say("fakecluster: the controller did not start watching the nodes within 20 s");
        return false;
      }
    }
    sayAll(lines_.take(Clock::now()));
    say(kClusterPrefix + std::string("the controller is watching the nodes\n"));
    return true;
  }

  // Streams what happens until no re-creation is pending and no node is left
  // that a pass would trim, or until the step's time is up.
  bool settle() {
    const auto deadline = Clock::now() + options_.stepTimeout;
    for (;;) {
      // Both conditions are needed: while deleted pods wait to be re-created, the loads alone may
      // already show no excess, although those pods have yet to land on a node.
      if (scheduler_.pending() == 0 && excessNodes(cluster_.loads(), options_.maxPodCnt).empty()) {
        sayAll(lines_.take(Clock::now()));
        return true;
      }
      // Looked at after the settled test, so a controller that ends once the work is done does not
      // fail the step here. Without this check a dead controller would hold the demo until the
      // deadline.
      if (auto how = controller_.ended()) {
        sayAll(lines_.take(Clock::now()));
        say(fmt::format("fakecluster: the controller ended ({}) before the cluster settled", *how));
        return false;
      }
      if (Clock::now() >= deadline) {
        say(fmt::format("fakecluster: the cluster did not settle within {} s ({} re-creations pending)",
                        options_.stepTimeout.count(), scheduler_.pending()));
        return false;
      }
      // Woken by every line, deletion and re-creation, and when the controller's output ends.
      sayAll(lines_.take(deadline));
    }
  }

  // Called without an error after settle(), which has already printed the reason. The placement is
  // printed before the controller is stopped, so it shows the cluster close to the moment of
  // failure.
  int fail(const Error& err = Error()) {
    if (err) say("fakecluster: " + err.message());
    say("Placement now:");
    say(formatPlacement(cluster_.loads()));
    controller_.stop();
    // As in run(), drained after the stop so that the controller's last lines, often the useful
    // ones here, are shown.
    sayAll(lines_.take(Clock::now()));
    say("fakecluster: the demo failed");
    return 1;
  }

  const ToolOptions& options_;
  ServerSetup setup_;
  // Declared in the order of their lives: the controller goes first, the
  // server last (the scheduler's hook lives in it).
  fake::FakeApiServer server_;
  SimCluster cluster_;
  // Filled by the scheduler's events and the controller's reader thread, so it is declared before
  // both and outlives them.
  LineQueue lines_;
  Scheduler scheduler_;
  std::optional<testing_support::ScratchDir> dir_;
  ControllerProcess controller_;
  std::vector<NodeLoad> before_;
};

}  // namespace

int runDemo(const ToolOptions& options) {
  // Lives until the exit code is computed; its destructor then stops the controller if a failed
  // start left it running.
  Demo demo(options);
  return demo.run();
}

}  // namespace fakecluster

#include "tool_options.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "cluster_setup.h"
#include "commands.h"
#include "placement.h"
#include "scheduler.h"
#include "screen.h"
#include "sim_cluster.h"
#include "support/os_error.h"
#include "testing/fake_api_storm.h"
#include "testing/scratch_dir.h"
#include "support/result.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace fakecluster {
namespace {

constexpr const char* kPrefix = "cluster | ";
// A typed line longer than this is not a command; it is cut.
constexpr size_t kMaxLine = 4096;

// Wakes the main loop from another thread (a scripted "quit").
class Wakeup {
 public:
  Wakeup() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Wakeup() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int fd() const { return fds_[0]; }
  void wake() {
    if (fds_[1] >= 0) [[maybe_unused]] ssize_t n = ::write(fds_[1], "x", 1);
  }

 private:
  int fds_[2];
};

// Runs a command; true when it asks to quit.
bool runCommand(const Command& command, SimCluster& cluster) {
  if (command.kind == Command::Kind::Quit) return true;
  auto [text, err] = applyCommand(command, cluster);
  say(err ? kPrefix + err.message() : command.kind == Command::Kind::Placement ? text : kPrefix + text);
  return false;
}

// Blocks SIGINT and SIGTERM for this thread and those it starts, and returns
// a signalfd that receives them (-1 when there is none: then a signal just
// ends the process).
int takeStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigFd < 0) ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  return sigFd;
}

// Writes the controller's kubeconfig to path, or into dir when path is
// empty. Returns where it went.
rebalancer::Result<std::string> writeKubeconfig(const std::string& path, const std::string& text,
                                              std::optional<testing_support::ScratchDir>& dir) {
  if (!path.empty()) return {path, testing_support::writeTextFile(path, text)};
  dir.emplace("fakecluster");
  return dir->write("kubeconfig", text);
}

// Takes commands from standard input until "quit", a stop signal (read from
// sigFd), or a wake-up after a scripted quit.
void serveCommands(int sigFd, Wakeup& wakeup, std::atomic<bool>& quit, SimCluster& cluster) {
  bool stdinOpen = true;
  std::string pending;
  while (!quit) {
    pollfd fds[3] = {{sigFd, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
    // Waits for a command, a signal or a scripted quit: nothing else happens here.
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      say(std::string("fakecluster: poll: ") + systemErrorText(errno));
      return;
    }
    if (fds[0].revents) {
      say("fakecluster: stopping on a signal");
      return;
    }
    if (fds[2].revents) {
      char buf[1024];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) {
        stdinOpen = false;  // the cluster goes on serving until quit or a signal
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while (!quit && (nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto [command, err] = parseCommand(line);
        if (err) {
          say(kPrefix + err.message());
        } else if (runCommand(command, cluster)) {
          quit = true;
        }
      }
      if (pending.size() > kMaxLine) pending.clear();
    }
  }
}

}  // namespace

int runServe(const ToolOptions& options) {
  auto [script, scriptErr] = parseScript(options.script);
  if (scriptErr) {
    say("fakecluster: --script: " + scriptErr.message());
    return 2;
  }

  // Every thread started from here on inherits the blocked signals.
  const int sigFd = takeStopSignals();

  ServerSetup setup = serverSetup(options.tls, options.port);
  setup.options.realisticObjects = options.realistic;
  fake::FakeApiServer server(setup.options);
  if (!server.start()) {
    say("fakecluster: the simulated API server did not start");
    return 1;
  }
  SimCluster cluster(server);
  const auto now = std::chrono::system_clock::now();
  if (Error err = seedDemoCluster(cluster, now)) {
    say("fakecluster: cannot set up the cluster: " + err.message());
    return 1;
  }
  auto [stormNodes, seedErr] = seedScaleCluster(cluster, options.scaleNodes, options.scaleNamespaces, now);
  if (seedErr) {
    say("fakecluster: cannot set up the cluster: " + seedErr.message());
    return 1;
  }
  if (stormNodes.empty()) stormNodes = {"node-1", "node-2", "node-3"};
  fake::HeartbeatStorm storm(server, stormNodes, options.stormRate);
  Scheduler scheduler(server, cluster, {options.recreateDelay, [](const SchedulerEvent& e) { say(kPrefix + describe(e)); }});
  scheduler.start();

  std::optional<testing_support::ScratchDir> dir;
  auto [kubeconfig, writeErr] = writeKubeconfig(options.kubeconfig, fakeclusterKubeconfig(server.url(), setup.caFile), dir);
  if (writeErr) {
    say("fakecluster: " + writeErr.message());
    return 1;
  }

  say(fmt::format("fakecluster: API server at {}\nkubeconfig: {}\n", server.url(), kubeconfig));
  if (options.scaleNodes + options.scaleNamespaces == 0) {
    say(formatPlacement(cluster.loads()));
  } else {  // thousands of rows say nothing
    say(fmt::format("{} nodes, {} namespaces", cluster.loads().size(), cluster.namespaceCount()));
  }
  if (options.stormRate > 0) {
    storm.start();
    say(fmt::format("heartbeat storm: {} node events per second", options.stormRate));
  }
  say("Commands: ready NAME, notready NAME, add NAME, touch NAME, placement, quit (or Ctrl-C)");

  Wakeup wakeup;
  std::atomic<bool> quit{false};
  ScriptRunner runner(script, [&](const Command& c) {
    if (runCommand(c, cluster)) {
      quit = true;
      wakeup.wake();
    }
  });
  runner.start();

  serveCommands(sigFd, wakeup, quit, cluster);
  runner.stop();
  storm.stop();
  scheduler.stop();
  server.stop();
  if (sigFd >= 0) ::close(sigFd);
  say("fakecluster: stopped");
  return 0;
}

}  // namespace fakecluster

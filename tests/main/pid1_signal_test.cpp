// The built binary stopped by a signal, the way a container runtime stops
// it. In the FROM-scratch image it is PID 1 of a PID namespace, where the
// kernel ignores a signal whose action is the default: there it must end at
// once with status 128 + signal. Anywhere else nothing changes: no handler,
// and the signal's default action ends it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/client_test_util.h"
#include "testing/controller_kubeconfig.h"
#include "testing/controller_setup.h"
#include "testing/scratch_dir.h"
#include "testing/subprocess.h"
#include "testing/wait_until.h"
#include "testing/emulation.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::RunOptions;

struct SignalCase {
  int sig;
  const char* name;
};

// What a runtime, a terminal or an operator sends to stop it.
const std::vector<SignalCase> kStopSignals = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
// More of the signals whose default action ends a process, for PID 1.
const std::vector<SignalCase> kOtherEndingSignals = {
    {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}};

// A field of a /proc status file ("" when it is not there).
std::string statusField(const std::filesystem::path& status, const std::string& name) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) {
      const size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  return "";
}

bool inMask(const std::string& hexMask, int sig) {
  return !hexMask.empty() && ((std::stoull(hexMask, nullptr, 16) >> (sig - 1)) & 1) != 0;
}

struct Pid1Signals : testing::Test {
  testing_support::ScratchDir scratch{"pid1-signal-test"};
  std::string kubeconfig;

  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty()) << scratch.error().message();
    // Nothing listens there: the controller stays up, retrying its list.
    const std::string server = "https://127.0.0.1:" + std::to_string(testing_support::freePort());
    auto [path, err] = scratch.write("kubeconfig", testing_support::kubeconfigText({.server = server}));
    ASSERT_FALSE(err) << err.message();
    kubeconfig = path;
  }

  // The controller, running and past its start-up (its threads started).
  std::unique_ptr<Child> startController(bool asPid1) {
    RunOptions options = testing_support::controllerRunOptions(kubeconfig, 3);
    options.cwd = scratch.path();
    options.newPidNamespace = asPid1;
    auto child = std::make_unique<Child>(POD_REBALANCER_BIN, options);
    EXPECT_TRUE(child->waitForStderr("Failed to watch", 20s)) << child->stderrSoFar();
    return child;
  }
};

bool runsAsRoot() { return ::geteuid() == 0; }
const char* kNeedsRoot = "needs root: only CAP_SYS_ADMIN may make a PID namespace (CI runs the tests as root)";

TEST_F(Pid1Signals, AsPid1EachEndingSignalEndsItAtOnceWith128PlusTheSignal) {
  if (!runsAsRoot()) GTEST_SKIP() << kNeedsRoot;
  std::vector<SignalCase> cases = kStopSignals;
  cases.insert(cases.end(), kOtherEndingSignals.begin(), kOtherEndingSignals.end());
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = startController(true);
    // Its pid here, then 1 in the namespace it runs in.
    const std::string nsPid = statusField("/proc/" + std::to_string(child->pid()) + "/status", "NSpid");
    ASSERT_TRUE(nsPid.starts_with(std::to_string(child->pid()) + "\t") && nsPid.ends_with("\t1")) << nsPid;

    // At once: no grace period, no pass finished first. How fast is the
    // scheduler's business; the bound only keeps a hung test from waiting on.
    child->kill(c.sig);
    const std::optional<int> status = child->waitStatus(10s);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after " << c.name;
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 128 + c.sig);
  }
}

// Each thread's SigCgt and SigBlk, and whether every thread catches the stop
// signals and none blocks them.
bool everyThreadTakesTheStopSignals(pid_t pid, std::string& report) {
  report.clear();
  bool ok = true;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string caught = statusField(task.path() / "status", "SigCgt");
    const std::string blocked = statusField(task.path() / "status", "SigBlk");
    report += task.path().string() + ": SigCgt " + caught + " SigBlk " + blocked + "\n";
    for (const SignalCase& c : kStopSignals) ok = ok && inMask(caught, c.sig) && !inMask(blocked, c.sig);
  }
  return ok && !ec;
}

TEST_F(Pid1Signals, AsPid1EveryThreadCatchesTheStopSignalsAndNoneBlocksThem) {
  if (!runsAsRoot()) GTEST_SKIP() << kNeedsRoot;
  // The other tests here check what the signals do, which holds there too.
  if (testing_support::runningEmulated()) {
    GTEST_SKIP() << "under qemu-user, /proc shows the emulator's signal handlers and its own thread";
  }
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's background thread blocks every signal for good";
#endif
  auto child = startController(true);
  // A thread that is being created sees every signal blocked for a moment
  // (the C library's pthread_create, the sanitizers'); a pending one is then
  // delivered to another thread or once the mask is back. So: once settled.
  std::string report;
  EXPECT_TRUE(testing_support::waitUntil([&] { return everyThreadTakesTheStopSignals(child->pid(), report); }, 10s))
      << report;
  EXPECT_GT(std::count(report.begin(), report.end(), '\n'), 1) << "the node watch's threads run\n" << report;
}

TEST_F(Pid1Signals, OutsideAPidNamespaceTheSignalItselfEndsIt) {
  for (const SignalCase& c : kStopSignals) {
    SCOPED_TRACE(c.name);
    auto child = startController(false);
    // No handler of ours: the action is the default. (Under qemu-user the
    // emulator catches every signal itself and then acts as the program asked.)
    const std::string caught = statusField("/proc/" + std::to_string(child->pid()) + "/status", "SigCgt");
    if (!testing_support::runningEmulated()) {
      EXPECT_FALSE(inMask(caught, c.sig)) << "SigCgt " << caught;
    }

    child->kill(c.sig);
    const std::optional<int> status = child->waitStatus(10s);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after " << c.name;
    ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    EXPECT_EQ(WTERMSIG(*status), c.sig);
  }
}

}  // namespace

#include "kube/auth/plugin_process.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/os_error.h"

namespace rebalancer::kube {

namespace {

// The plug-in's environment: the given one's variables, less those the
// configuration sets, then the configuration's.
std::vector<std::string> childEnvironment(const Environment& base,
                                          const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (const std::string& e : base.entries()) {
    std::string_view entry(e);
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
          entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  // Later entries win over earlier ones with the same name.
  for (size_t i = 0; i < extra.size(); ++i) {
    bool laterSame = false;
    for (size_t j = i + 1; j < extra.size(); ++j) laterSame |= extra[j].first == extra[i].first;
    if (!laterSame) env.push_back(extra[i].first + "=" + extra[i].second);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int msUntil(Clock& clock, Clock::TimePoint deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for the child to end until the deadline; true when it was reaped.
bool reapBy(pid_t pid, Clock& clock, Clock::TimePoint deadline, int& status) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (clock.now() >= deadline) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, msUntil(clock, deadline));
    } else {
      // Kernels without pidfd: the child has closed its output already, so
      // it is about to end; look again shortly.
      clock.sleepFor(std::chrono::milliseconds(10));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts the plug-in with standard input /dev/null and standard output
// into outFd. Returns 0 or the error number of the failed start.
int spawnPlugin(const PluginProcessOptions& options, int outFd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);

  // The plug-in starts with default signal handling and nothing blocked,
  // whatever this process has set up for itself (an ignored SIGPIPE, say).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStrings{options.command};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings = childEnvironment(*options.environment, options.env);
  auto argv = pointers(argStrings);
  auto envp = pointers(envStrings);

  int rc = ::posix_spawnp(&pid, options.command.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

enum class ReadEnd { Closed, TimedOut, TooLarge };

// Reads fd into output until it closes, the deadline passes, or output
// grows beyond maxBytes.
ReadEnd readOutput(int fd, Clock& clock, Clock::TimePoint deadline, size_t maxBytes, std::string& output) {
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, msUntil(clock, deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return ReadEnd::TimedOut;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadEnd::Closed;
    output.append(buf, static_cast<size_t>(n));
    if (output.size() > maxBytes) return ReadEnd::TooLarge;
  }
}

// The error of a plug-in that ran to its end: none for exit status 0.
Error exitError(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error(fmt::format("killed by signal {}", WTERMSIG(status)));
  return Error();
}

}  // namespace

PluginProcessResult runPluginProcess(const PluginProcessOptions& options) {
  PluginProcessResult result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.err = Error(osErrorText(errno));
    return result;
  }
  pid_t pid = -1;
  int rc = spawnPlugin(options, out[1], pid);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    result.notFound = rc == ENOENT;
    result.err = Error(osErrorText(rc));
    return result;
  }

  Clock& clock = *options.clock;
  const auto deadline = clock.now() + options.timeout;
  const ReadEnd end = readOutput(out[0], clock, deadline, options.maxOutputBytes, result.output);
  ::close(out[0]);

  int status = 0;
  const bool timedOut = end == ReadEnd::TimedOut || (end == ReadEnd::Closed && !reapBy(pid, clock, deadline, status));
  if (timedOut || end == ReadEnd::TooLarge) {
    killAndReap(pid);
    result.output.clear();
    if (timedOut) {
      auto ms = options.timeout.count();
      result.err = Error(ms % 1000 == 0 ? fmt::format("killed after {}s without finishing", ms / 1000)
                                        : fmt::format("killed after {}ms without finishing", ms));
    } else {
      result.err = Error(fmt::format("output larger than {} bytes", options.maxOutputBytes));
    }
    return result;
  }

  result.err = exitError(status);
  if (result.err) result.output.clear();
  return result;
}

}  // namespace rebalancer::kube

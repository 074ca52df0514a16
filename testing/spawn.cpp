#include "testing/spawn.h"

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "support/os_error.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace testing_support {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends of the child's streams, and the pipe that reports a failed exec.
struct Streams {
  int devNull = -1;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};   // unused with stderrToStdout
  int exec[2] = {-1, -1};  // closes on a successful exec; carries errno otherwise

  void closeAll() {
    for (int* fd : {&devNull, &out[0], &out[1], &err[0], &err[1], &exec[0], &exec[1]}) closeFd(*fd);
  }
};

bool openPty(int fds[2]) {
  if (::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  // Raw mode: the bytes arrive as written ("\n" not turned into "\r\n").
  struct termios t;
  if (::tcgetattr(fds[1], &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fds[1], TCSANOW, &t);
  }
  return true;
}

bool openStreams(const SpawnRequest& r, Streams& s) {
  s.devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (s.devNull < 0 || ::pipe2(s.out, O_CLOEXEC) != 0 || ::pipe2(s.exec, O_CLOEXEC) != 0) return false;
  if (r.stderrToStdout) return true;
  return r.stderrOnPty ? openPty(s.err) : ::pipe2(s.err, O_CLOEXEC) == 0;
}

// The child's side between fork and exec: only async-signal-safe calls, on
// what the parent built before the fork.
[[noreturn]] void becomeProgram(const SpawnRequest& r, const Streams& s, pid_t parent, char* const argv[],
                                char* const envp[]) {
  if (r.dieWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // In a new PID namespace the parent is outside it, seen as pid 0.
    if (::getppid() != (r.newPidNamespace ? 0 : parent)) ::_exit(1);  // the parent is already gone
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  const int errTarget = r.stderrToStdout ? s.out[1] : s.err[1];
  int err = 0;
  if (::dup2(s.devNull, 0) < 0 || ::dup2(s.out[1], 1) < 0 || ::dup2(errTarget, 2) < 0) {
    err = errno;
  } else if (!r.cwd.empty() && ::chdir(r.cwd.c_str()) != 0) {
    err = errno;
  } else {
    // Descriptors the caller opened without close-on-exec stay the caller's.
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(r.program.c_str(), argv, envp);
    err = errno;
  }
  [[maybe_unused]] ssize_t n = ::write(s.exec[1], &err, sizeof err);
  ::_exit(127);
}

// 0 once the child has executed the program, or the errno of its failure.
int awaitExec(int execFd) {
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(execFd, &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof childErr) ? childErr : 0;
}

// Makes the calling thread's next child PID 1 of a new PID namespace, and
// puts things back after the fork: only this thread's children are
// affected, and only that one.
class PidNamespaceForNextChild {
 public:
  // "" when done; otherwise why not.
  std::string enter() {
    before_ = ::open("/proc/thread-self/ns/pid_for_children", O_RDONLY | O_CLOEXEC);
    if (before_ < 0) return "cannot open /proc/thread-self/ns/pid_for_children: " + systemErrorText(errno);
    if (::unshare(CLONE_NEWPID) != 0) {
      const int err = errno;
      closeFd(before_);
      return "cannot make a new PID namespace (it needs CAP_SYS_ADMIN): " + systemErrorText(err);
    }
    return "";
  }
  // "" when this thread's children go to its own namespace again.
  std::string leave() {
    if (before_ < 0) return "";
    const int rc = ::setns(before_, CLONE_NEWPID);
    const int err = errno;
    closeFd(before_);
    return rc == 0 ? "" : "cannot return to the PID namespace: " + systemErrorText(err);
  }
  ~PidNamespaceForNextChild() { leave(); }

 private:
  int before_ = -1;
};

}  // namespace

Spawned spawnProcess(const SpawnRequest& r) {
  Spawned result;
  std::vector<std::string> args = r.args.empty() ? std::vector<std::string>{r.program} : r.args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : r.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  Streams s;
  if (!openStreams(r, s)) {
    result.error = "cannot set up the child's streams: " + systemErrorText(errno);
    s.closeAll();
    return result;
  }
  PidNamespaceForNextChild pidNamespace;
  if (r.newPidNamespace) {
    result.error = pidNamespace.enter();
    if (!result.error.empty()) {
      s.closeAll();
      return result;
    }
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) becomeProgram(r, s, parent, argv.data(), envp.data());
  const int forkErr = errno;
  if (std::string err = pidNamespace.leave(); !err.empty()) {
    // This thread's next children would land in a namespace whose init ended.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    result.error = err;
    s.closeAll();
    return result;
  }
  if (pid < 0) {
    result.error = "fork: " + systemErrorText(forkErr);
    s.closeAll();
    return result;
  }

  closeFd(s.out[1]);
  closeFd(s.err[1]);
  closeFd(s.exec[1]);
  closeFd(s.devNull);
  const int childErr = awaitExec(s.exec[0]);
  if (childErr != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.error = "cannot start " + r.program + (r.cwd.empty() ? "" : " in " + r.cwd) + ": " +
                   systemErrorText(childErr);
    s.closeAll();
    return result;
  }
  closeFd(s.exec[0]);
  result.pid = pid;
  result.outFd = s.out[0];
  result.errFd = s.err[0];
  // Through syscall(): this glibc declares pidfd_open without C linkage.
  result.pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return result;
}

}  // namespace testing_support

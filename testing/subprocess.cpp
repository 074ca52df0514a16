#include "testing/subprocess.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "support/os_error.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Output beyond this is dropped, so a runaway child cannot exhaust memory.
constexpr size_t kMaxCapture = 64u << 20;
// How long output is still drained after the child ended (a grandchild may
// hold the pipes open).
constexpr std::chrono::milliseconds kDrainGrace{2000};
// Poll period when the kernel offers no pidfd to wait on.
constexpr int kFallbackPollMs = 20;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct Spawned {
  pid_t pid = -1;
  int outFd = -1, errFd = -1;  // read ends (errFd is the pty master with usePty)
  int pidFd = -1;              // readable once the child has ended; -1 if unsupported
  std::string error;           // why it could not be started
};

// Everything the child needs is built before fork: between fork and exec only
// async-signal-safe calls are allowed.
Spawned spawn(const std::string& program, const RunOptions& o) {
  Spawned s;
  std::vector<std::string> args = o.args.empty() ? std::vector<std::string>{program} : o.args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : o.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  bool ok = devNull >= 0 && ::pipe2(outPipe, O_CLOEXEC) == 0 && ::pipe2(execPipe, O_CLOEXEC) == 0;
  if (ok && o.usePty) {
    ok = ::openpty(&errPipe[0], &errPipe[1], nullptr, nullptr, nullptr) == 0;
    if (ok) {
      ::fcntl(errPipe[0], F_SETFD, FD_CLOEXEC);
      ::fcntl(errPipe[1], F_SETFD, FD_CLOEXEC);
      // Raw mode: the bytes arrive as written ("\n" not turned into "\r\n").
      struct termios t;
      if (::tcgetattr(errPipe[1], &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(errPipe[1], TCSANOW, &t);
      }
    }
  } else if (ok) {
    ok = ::pipe2(errPipe, O_CLOEXEC) == 0;
  }
  auto closeAll = [&] {
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &execPipe[0],
                    &execPipe[1], &devNull}) {
      closeFd(*fd);
    }
  };
  if (!ok) {
    s.error = std::string("cannot set up the child's streams: ") + systemErrorText(errno);
    closeAll();
    return s;
  }

  const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
  const pid_t pid = ::fork();
  if (pid < 0) {
    s.error = std::string("fork: ") + systemErrorText(errno);
    closeAll();
    return s;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    int err = 0;
    if (::dup2(devNull, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0) {
      err = errno;
    } else if (cwd && ::chdir(cwd) != 0) {
      err = errno;
    } else {
      // Descriptors the test process opened without close-on-exec stay ours.
      ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
      ::execve(program.c_str(), argv.data(), envp.data());
      err = errno;
    }
    [[maybe_unused]] ssize_t n = ::write(execPipe[1], &err, sizeof err);
    ::_exit(127);
  }

  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(execPipe[1]);
  closeFd(devNull);
  // Closes on a successful exec; carries errno otherwise.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(execPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  closeFd(execPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    s.error = "cannot start " + program + (cwd ? " in " + o.cwd : "") + ": " + systemErrorText(childErr);
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    return s;
  }
  s.pid = pid;
  s.outFd = outPipe[0];
  s.errFd = errPipe[0];
  setNonBlocking(s.outFd);
  setNonBlocking(s.errFd);
  // Through syscall(): this glibc declares pidfd_open without C linkage.
  s.pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return s;
}

// Reads what is available on fd into buf; closes fd at end of stream. A pty
// master reports the end (all slave ends closed) as EIO.
bool drain(int& fd, std::string& buf) {
  char chunk[65536];
  bool grew = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (buf.size() < kMaxCapture) {
        buf.append(chunk, std::min(static_cast<size_t>(n), kMaxCapture - buf.size()));
        grew = true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return grew;
    closeFd(fd);
    return grew;
  }
}

// Exit code, or 128 + signal number.
int codeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool reapNoHang(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

// Only called after SIGKILL, which always ends the child promptly.
void reapBlocking(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int msUntil(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

RunResult run(const std::string& program, const RunOptions& options) {
  RunResult r;
  Spawned s = spawn(program, options);
  if (s.pid < 0) {
    r.exitCode = 127;
    r.err = s.error;
    return r;
  }
  const auto deadline = Clock::now() + options.timeout;
  bool ended = false;
  int status = 0;
  Clock::time_point stopReading = deadline;
  for (;;) {
    if (ended && s.outFd < 0 && s.errFd < 0) break;
    if (ended && Clock::now() >= stopReading) break;
    pollfd fds[3];
    nfds_t count = 0;
    if (s.outFd >= 0) fds[count++] = {s.outFd, POLLIN, 0};
    if (s.errFd >= 0) fds[count++] = {s.errFd, POLLIN, 0};
    if (!ended && s.pidFd >= 0) fds[count++] = {s.pidFd, POLLIN, 0};
    int waitMs = msUntil(ended ? stopReading : deadline);
    if (!ended && s.pidFd < 0) waitMs = std::min(waitMs, kFallbackPollMs);
    ::poll(fds, count, waitMs);
    drain(s.outFd, r.out);
    drain(s.errFd, r.err);
    if (!ended && reapNoHang(s.pid, status)) {
      ended = true;
      stopReading = std::min(deadline, Clock::now() + kDrainGrace);
    }
    if (!ended && Clock::now() >= deadline) {
      ::kill(s.pid, SIGKILL);
      reapBlocking(s.pid, status);
      r.timedOut = true;
      ended = true;
      stopReading = Clock::now() + kDrainGrace;
    }
  }
  // One last read of whatever is already buffered.
  if (s.outFd >= 0) drain(s.outFd, r.out);
  if (s.errFd >= 0) drain(s.errFd, r.err);
  closeFd(s.outFd);
  closeFd(s.errFd);
  closeFd(s.pidFd);
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exitCode = -1;
    r.signal = WTERMSIG(status);
  }
  return r;
}

struct Child::Impl {
  Spawned s;
  int wakeRead = -1, wakeWrite = -1;  // tells the reader thread to stop
  std::thread reader;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::string out, err;
  bool errClosed = false;
  bool reaped = false;
  int status = 0;

  // Reaps under the lock, so kill() never signals a recycled pid.
  bool tryReap() {
    std::lock_guard<std::mutex> lock(mu);
    if (reaped) return true;
    if (s.pid < 0 || !reapNoHang(s.pid, status)) return false;
    reaped = true;
    changed.notify_all();
    return true;
  }

  void readLoop() {
    std::string outChunk, errChunk;
    for (;;) {
      pollfd fds[4];
      nfds_t count = 0;
      fds[count++] = {wakeRead, POLLIN, 0};
      if (s.outFd >= 0) fds[count++] = {s.outFd, POLLIN, 0};
      if (s.errFd >= 0) fds[count++] = {s.errFd, POLLIN, 0};
      bool ended;
      {
        std::lock_guard<std::mutex> lock(mu);
        ended = reaped;
      }
      if (!ended && s.pidFd >= 0) fds[count++] = {s.pidFd, POLLIN, 0};
      const bool needTick = !ended && s.pidFd < 0;
      ::poll(fds, count, needTick ? kFallbackPollMs : -1);
      if (fds[0].revents) return;

      outChunk.clear();
      errChunk.clear();
      if (s.outFd >= 0) drain(s.outFd, outChunk);
      if (s.errFd >= 0) drain(s.errFd, errChunk);
      {
        std::lock_guard<std::mutex> lock(mu);
        out.append(outChunk, 0, kMaxCapture - std::min(kMaxCapture, out.size()));
        err.append(errChunk, 0, kMaxCapture - std::min(kMaxCapture, err.size()));
        if (s.errFd < 0) errClosed = true;
        changed.notify_all();
      }
      tryReap();
      if (s.outFd < 0 && s.errFd < 0) {
        // Nothing left to read; the pidfd (or the tick) still tells us when it ends.
        bool done;
        {
          std::lock_guard<std::mutex> lock(mu);
          done = reaped;
        }
        if (done) return;
      }
    }
  }
};

Child::Child(const std::string& program, const RunOptions& options) : impl_(new Impl) {
  impl_->s = spawn(program, options);
  if (impl_->s.pid < 0) {
    impl_->err = impl_->s.error;
    impl_->errClosed = true;
    impl_->reaped = true;
    impl_->status = 127 << 8;  // as if it had exited with 127
    return;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    // Without a wake-up pipe the reader cannot be stopped: end the child now.
    ::kill(impl_->s.pid, SIGKILL);
    reapBlocking(impl_->s.pid, impl_->status);
    impl_->reaped = true;
    impl_->errClosed = true;
    impl_->err = "cannot create a pipe";
    return;
  }
  impl_->wakeRead = wake[0];
  impl_->wakeWrite = wake[1];
  impl_->reader = std::thread([impl = impl_] { impl->readLoop(); });
}

Child::~Child() {
  kill(SIGKILL);
  if (!wait(std::chrono::seconds(10))) {
    // SIGKILL cannot be ignored; this only waits out a slow kernel.
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->reaped) {
      reapBlocking(impl_->s.pid, impl_->status);
      impl_->reaped = true;
    }
  }
  if (impl_->reader.joinable()) {
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(impl_->wakeWrite, &byte, 1);
    impl_->reader.join();
  }
  closeFd(impl_->wakeRead);
  closeFd(impl_->wakeWrite);
  closeFd(impl_->s.outFd);
  closeFd(impl_->s.errFd);
  closeFd(impl_->s.pidFd);
  delete impl_;
}

std::string Child::stderrSoFar() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->err;
}

std::string Child::stdoutSoFar() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->out;
}

bool Child::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->changed.wait_for(lock, timeout, [&] {
    return impl_->err.find(text) != std::string::npos || impl_->errClosed;
  });
  return impl_->err.find(text) != std::string::npos;
}

void Child::kill(int sig) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->reaped && impl_->s.pid > 0) ::kill(impl_->s.pid, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // The reader thread reaps; without one (start failed) the state is final.
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->changed.wait_for(lock, timeout, [&] { return impl_->reaped; });
  if (!impl_->reaped) return std::nullopt;
  return codeOf(impl_->status);
}

int Child::pid() const { return impl_->s.pid; }

}  // namespace testing_support

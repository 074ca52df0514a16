#include "testing/subprocess.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "testing/spawn.h"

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

// Starts the program with non-blocking read ends, for the poll loops below.
Spawned spawn(const std::string& program, const RunOptions& o) {
  SpawnRequest request;
  request.program = program;
  request.args = o.args;
  request.env = o.env;
  request.cwd = o.cwd;
  request.stderrOnPty = o.usePty;
  request.newPidNamespace = o.newPidNamespace;
  Spawned s = spawnProcess(request);
  if (s.pid < 0) return s;
  setNonBlocking(s.outFd);
  setNonBlocking(s.errFd);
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
  std::optional<int> status = waitStatus(timeout);
  if (!status) return std::nullopt;
  return codeOf(*status);
}

std::optional<int> Child::waitStatus(std::chrono::milliseconds timeout) {
  // The reader thread reaps; without one (start failed) the state is final.
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->changed.wait_for(lock, timeout, [&] { return impl_->reaped; });
  if (!impl_->reaped) return std::nullopt;
  return impl_->status;
}

int Child::pid() const { return impl_->s.pid; }

}  // namespace testing_support

/*
 * Starts a child process, passes its output on line by line from a reader thread, and collects its
 * exit status. The reader owns the output descriptor, while the pid, pidfd and status belong to
 * the caller's side and have no lock, so start(), ended() and stop() must not run at the same
 * time. Every wait goes through reap(), which stores the status once, since the kernel hands it
 * out only once.
 */
#include "controller_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/os_error.h"
#include "testing/spawn.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace fakecluster {
namespace {

// A line longer than this is cut; the rest up to its newline is dropped.
constexpr size_t kMaxLine = 8192;

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

ControllerProcess::~ControllerProcess() { stop(); }

Error ControllerProcess::start(ControllerLaunch launch) {
  if (pid_ > 0) return Error("the controller is running already");
  // Stored before the reader thread starts, because that thread uses the callbacks without a lock.
  launch_ = std::move(launch);
  testing_support::SpawnRequest request;
  request.program = launch_.program;
  request.args = launch_.args;
  request.env = launch_.env;
  request.stderrToStdout = true;
  request.dieWithParent = true;
  testing_support::Spawned child = testing_support::spawnProcess(request);
  if (child.pid < 0) return Error(child.error);
  pid_ = child.pid;
  pidFd_ = child.pidFd;
  // Forgets the status of an earlier run, which reap() would otherwise return for the new child.
  endedAs_.reset();
  reader_ = std::thread([this, fd = child.outFd] { readLoop(fd); });
  return {};
}

void ControllerProcess::readLoop(int fd) {
  std::string line;
  bool cutting = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output (or an error: nothing more will come)
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (launch_.onLine) launch_.onLine(line);
        line.clear();
        cutting = false;
      } else if (line.size() < kMaxLine) {
        line += buf[i];
      } else if (!cutting) {
        // Set once per line, so the mark is added a single time: a line of 9000 characters arrives
        // as its first 8192 plus " [cut]".
        cutting = true;
        line += " [cut]";
      }
    }
  }
  // The child may end without a final newline; its last words are still delivered, before onEnd.
  if (!line.empty() && launch_.onLine) launch_.onLine(line);
  ::close(fd);
  if (launch_.onEnd) launch_.onEnd();
}

std::optional<std::string> ControllerProcess::reap(std::chrono::milliseconds timeout) {
  // A child already reaped must not be waited for again, as its pid may by then belong to another
  // process.
  if (endedAs_ || pid_ <= 0) return endedAs_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      endedAs_ = statusText(status);
      return endedAs_;
    }
    // Any failure but an interrupted call is final, so it is recorded as the ending and not
    // retried.
    if (r < 0 && errno != EINTR) {
      endedAs_ = std::string("lost: ") + systemErrorText(errno);
      return endedAs_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after waitpid, so a timeout of 0 still looks once without blocking.
    if (left.count() <= 0) return std::nullopt;
    // The pidfd turns readable when the child ends; without one, look again shortly.
    if (pidFd_ >= 0) {
      pollfd p{pidFd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 20) * 1000));
    }
  }
}

std::optional<std::string> ControllerProcess::ended() { return reap(std::chrono::milliseconds(0)); }

std::string ControllerProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return endedAs_.value_or("not started");
  // The signals go out only while the child is not reaped; until then its pid cannot be reused, so
  // they cannot hit another process.
  if (!reap(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGTERM);
    if (!reap(grace)) {
      ::kill(pid_, SIGKILL);
      reap(std::chrono::seconds(10));
    }
  }
  // The pipe closes with the child (the controller starts no helpers here).
  if (reader_.joinable()) reader_.join();
  if (pidFd_ >= 0) ::close(pidFd_);
  pidFd_ = -1;
  // Allows a new start(). endedAs_ is kept, so a repeated stop() returns the same text.
  pid_ = -1;
  return endedAs_.value_or("not reaped");
}

}  // namespace fakecluster

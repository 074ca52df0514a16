#include "support/diag.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "support/mutex.h"

namespace rebalancer {

namespace diag {
namespace {

// Constant-initialised and never destroyed (a Mutex has nothing to
// destroy), so threads still writing at exit may use it.
constinit Mutex gMu;

// 2 is standard error.
int gFd GUARDED_BY(gMu) = 2;

std::string_view baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string formatLine(char severity, const struct timeval& when, long pid,
                       std::string_view file, int line, std::string_view msg) {
  std::time_t secs = when.tv_sec;
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {:>7} {}:{}] {}", severity,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                static_cast<long>(when.tv_usec), pid, baseName(file), line, msg);
  if (out.back() != '\n') out += '\n';
  return out;
}

void write(char severity, std::string_view msg, SourceLocation where) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  std::string line = formatLine(severity, now, static_cast<long>(::getpid()), where.file_name(),
                                where.line, msg);
  MutexLock guard(gMu);
  std::string_view rest = line;
  // One write normally; the loop only finishes a line the kernel took in part.
  // A failing standard error leaves nowhere to report to, so the line is dropped.
  while (!rest.empty()) {
    ssize_t n = ::write(gFd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void redirectForTest(int fd) {
  MutexLock guard(gMu);
  gFd = fd < 0 ? 2 : fd;
}

}  // namespace diag

}  // namespace rebalancer

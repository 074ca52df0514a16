/*
 * Turns an event into one line, coloured for a terminal or key=value otherwise, and writes it to a
 * descriptor held in one process-wide state. write drops events below the threshold, then holds
 * the state's lock while it picks the form, formats and writes, so lines from different threads do
 * not mix. The form is settled by the first line written and kept until resetForTest clears it.
 */
#include "support/log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

#include "support/mutex.h"
#include "support/os_error.h"
#include "support/quote.h"
#include "support/utf8.h"

namespace rebalancer {

namespace logger {
namespace {

enum class Form { Undecided, Text, Terminal };

struct State {
  Mutex mu;
  int fd GUARDED_BY(mu) = 2;
  Form form GUARDED_BY(mu) = Form::Undecided;
  std::chrono::steady_clock::time_point start GUARDED_BY(mu) = std::chrono::steady_clock::now();
};

// Built on first use, so a write from another file's static initialiser finds it ready.
State& state() {
  static State s;
  return s;
}

// Starts the seconds counter of the terminal form during static
// initialisation, rather than at the first line.
[[maybe_unused]] const bool gStarted = (state(), true);

bool isBareChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._/@^+").find(c) != std::string_view::npos;
}

// A single character outside the bare set quotes the whole value: a timestamp is quoted for its
// colons, while a level name stays bare. An empty value adds nothing, not even quotes.
void appendValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (!isBareChar(c)) {
      out += quote(value);
      return;
    }
  }
  out += value;
}

std::string rfc3339(std::time_t when) {
  struct tm tm {};
  localtime_r(&when, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is already kept, so the division works on a positive number: -12600 seconds becomes
  // '-' and 12600, giving -03:30.
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

// Writes all of line to fd, going on after interruptions and partial writes
// (the caller holds the lock, so the line still reaches the file whole).
// Returns the failure's text, or an empty string.
std::string writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemErrorText(errno);
    }
    // Without this exit, a write that takes nothing would repeat forever with the lock held.
    if (n == 0) return "nothing written";
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::string formatTextLine(std::time_t when, Level level, std::string_view msg) {
  std::string out = "time=";
  appendValue(out, rfc3339(when));
  out += " level=";
  appendValue(out, levelName(level));
  if (!msg.empty()) {
    out += " msg=";
    appendValue(out, msg);
  }
  out += '\n';
  return out;
}

std::string formatTerminalLine(Level level, long secondsSinceStart, std::string_view msg) {
  int colour = 36;
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: colour = 31; break;
    case Level::Warning: colour = 33; break;
    case Level::Info: colour = 36; break;
    case Level::Debug:
    case Level::Trace: colour = 37; break;
  }
  std::string tag(levelName(level).substr(0, 4));
  // Relies on level names being lower-case ASCII letters; "warning" is cut to "warn" and becomes
  // "WARN".
  for (char& c : tag) c = static_cast<char>(c - 'a' + 'A');
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::size_t chars = countChars(msg);
  // A count of 10 gets 34 spaces and 44 or more gets none; the test keeps the unsigned subtraction
  // from wrapping round.
  std::string padding(chars < 44 ? 44 - chars : 0, ' ');
  return fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {}{} \n", colour, tag, secondsSinceStart, msg,
                     padding);
}

void write(Level level, std::string_view msg) {
  // Levels are declared from most to least severe, so a greater value matters less: Debug and
  // Trace return here without taking the lock.
  if (level > Level::Info) return;
  State& s = state();
  MutexLock lock(s.mu);
  if (s.form == Form::Undecided) s.form = ::isatty(s.fd) == 1 ? Form::Terminal : Form::Text;
  std::string line;
  if (s.form == Form::Terminal) {
    auto elapsed = std::chrono::steady_clock::now() - s.start;
    line = formatTerminalLine(
        level, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()),
        msg);
  } else {
    line = formatTextLine(std::time(nullptr), level, msg);
  }
  std::string failure = writeAll(s.fd, line);
  if (!failure.empty()) {
    // The event is lost; say so on standard error and carry on.
    std::string note = "Failed to write to log, " + failure + "\n";
    (void)writeAll(2, note);
  }
}

// write keeps no buffer between calls, so _exit, which runs no atexit handlers or static
// destructors, leaves no log text unflushed.
void fatal(std::string_view msg) {
  write(Level::Fatal, msg);
  ::_exit(1);
}

void resetForTest(int fd) {
  State& s = state();
  MutexLock lock(s.mu);
  s.fd = fd;
  s.form = Form::Undecided;
  s.start = std::chrono::steady_clock::now();
}

}  // namespace logger

}  // namespace rebalancer

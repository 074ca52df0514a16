// The program's logger: one process-wide logger on standard error, info
// threshold, key=value lines (or coloured lines on a terminal), one write per
// line under a lock.
#pragma once

#include <chrono>
#include <ctime>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace rebalancer {

namespace logger {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// "fatal", "error", ...
std::string_view levelName(Level level);

// key=value form: time="2024-05-01T12:34:56Z" level=error msg="..." and "\n".
std::string formatTextLine(std::time_t when, Level level, std::string_view msg);

// Terminal form: colour, 4-letter level, [%04d] seconds since set-up, message
// padded to 44 characters, " \n".
std::string formatTerminalLine(Level level, long secondsSinceStart, std::string_view msg);

// Writes one event (dropped when below the info threshold).
void write(Level level, std::string_view msg);

// Writes the fatal line, then ends the process at once with status 1.
[[noreturn]] void fatal(std::string_view msg);

// For tests: send lines to fd instead of standard error, forget the
// terminal decision and restart the seconds counter.
void resetForTest(int fd);

template <typename... Args>
void errorf(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void infof(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warnf(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace logger

}  // namespace rebalancer

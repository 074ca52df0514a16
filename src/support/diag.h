// The API client's diagnostic channel: its own lines on standard error, in
// the form "I1216 03:39:39.123456    4242 file.cpp:42] message".
#pragma once

#include <fmt/format.h>
#include <string>
#include <string_view>
#include <sys/time.h>

namespace rebalancer {

namespace diag {

// The caller's file and line. std::source_location would do, but clang 14
// (the fuzz build) lacks the builtin that libstdc++ needs for it.
struct SourceLocation {
  const char* fileName;
  int line;
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int lineNo = __builtin_LINE()) {
    return SourceLocation{file, lineNo};
  }
  const char* file_name() const { return fileName; }
};

// Formats one line (with its trailing newline). severity is 'I', 'W', 'E' or 'F'.
std::string formatLine(char severity, const struct timeval& when, long pid,
                       std::string_view file, int line, std::string_view msg);

// Writes one line with the current time, this process's id and the caller's
// source file base name and line, in a single write.
void write(char severity, std::string_view msg,
           SourceLocation where = SourceLocation::current());

// For tests: send lines to fd instead of standard error (-1 restores it).
void redirectForTest(int fd);

inline void info(std::string_view msg, SourceLocation w = SourceLocation::current()) {
  write('I', msg, w);
}
inline void warning(std::string_view msg, SourceLocation w = SourceLocation::current()) {
  write('W', msg, w);
}
inline void error(std::string_view msg, SourceLocation w = SourceLocation::current()) {
  write('E', msg, w);
}

}  // namespace diag

}  // namespace rebalancer

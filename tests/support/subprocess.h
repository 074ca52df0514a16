// Subprocess: runs a program with arguments, environment and working
// directory, captures standard output and standard error, and waits with a
// bound. For end-to-end tests of the built binary.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RunOptions {
  std::vector<std::string> args;                 // args[0] is argv[0]
  std::map<std::string, std::string> env;        // the whole environment (nothing inherited)
  std::string cwd;                               // "" = current
  std::chrono::milliseconds timeout{30000};      // killed (SIGKILL) after this
  bool usePty = false;                           // stderr on a pseudo-terminal
};

struct RunResult {
  int exitCode = -1;       // -1 when killed by a signal
  int signal = 0;
  bool timedOut = false;
  std::string out, err;
};

RunResult run(const std::string& program, const RunOptions& options);

// A long-running child whose stderr is collected in the background.
class Child {
 public:
  Child(const std::string& program, const RunOptions& options);
  ~Child();  // kills and reaps
  std::string stderrSoFar() const;
  // Waits (bounded) until stderr contains text.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  void kill(int sig = 9);
  std::optional<int> wait(std::chrono::milliseconds timeout);  // exit code when it ended
  int pid() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace testing_support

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
  std::vector<std::string> args;                 // args[0] is argv[0] (default: the program)
  std::map<std::string, std::string> env;        // the whole environment (nothing inherited)
  std::string cwd;                               // "" = current
  std::chrono::milliseconds timeout{30000};      // killed (SIGKILL) after this
  bool usePty = false;                           // stderr on a pseudo-terminal (raw mode)
  bool newPidNamespace = false;                  // PID 1 of a new PID namespace (spawn.h)
};

struct RunResult {
  int exitCode = -1;       // -1 when killed by a signal; 127 when it could not be started
  int signal = 0;
  bool timedOut = false;
  std::string out, err;    // err also holds our own message when the start failed
};

// Standard input is /dev/null.
RunResult run(const std::string& program, const RunOptions& options);

// A long-running child whose stdout and stderr are collected in the background.
// The timeout in options is not used: the owner decides when it ends.
class Child {
 public:
  Child(const std::string& program, const RunOptions& options);
  ~Child();  // kills and reaps
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string stderrSoFar() const;
  std::string stdoutSoFar() const;
  // Waits (bounded) until stderr contains text; false on timeout or when
  // stderr has closed without it.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  void kill(int sig = 9);  // no effect once the child has been reaped
  // The exit code once it ended (128 + signal number when a signal ended it),
  // or nothing if it is still running after timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // The same, as waitpid reports it (WIFEXITED, WTERMSIG...): to tell an
  // exit with 128 + n from an end by signal n.
  std::optional<int> waitStatus(std::chrono::milliseconds timeout);
  int pid() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace testing_support

// spawnProcess: the one way the test library, the tools and the benchmarks
// start a program. It only starts it; reading its output and reaping it are
// left to the caller (subprocess.h collects both streams; the demo streams
// the controller's lines as they come).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct SpawnRequest {
  std::string program;
  std::vector<std::string> args;             // args[0] is argv[0] (default: the program)
  std::map<std::string, std::string> env;    // the whole environment (nothing inherited)
  std::string cwd;                           // "" = current
  bool stderrOnPty = false;                  // stderr on a pseudo-terminal (raw mode)
  bool stderrToStdout = false;               // one stream for both
  // SIGKILL when the thread that spawned it ends, so an interrupted tool
  // leaves nothing running.
  bool dieWithParent = false;
  // The program is PID 1 of a new PID namespace, as in a container (needs
  // CAP_SYS_ADMIN; without it the start fails, and error says so). Its pid
  // here is the namespace's init as seen from outside.
  bool newPidNamespace = false;
};

struct Spawned {
  pid_t pid = -1;              // -1 when it could not be started; error says why
  int outFd = -1, errFd = -1;  // blocking read ends; errFd is the pty master with
                               // stderrOnPty and -1 with stderrToStdout
  int pidFd = -1;              // readable once the child has ended; -1 if unsupported
  std::string error;
};

// Standard input is /dev/null; descriptors the caller opened without
// close-on-exec stay with the caller. Returns once the program has been
// executed (or has failed to be).
Spawned spawnProcess(const SpawnRequest& request);

}  // namespace testing_support

// ControllerProcess: runs the controller as a child process and hands every
// line it writes (standard output and error together) to a callback as it
// comes. The child is killed if this process dies first, so a demo that is
// interrupted leaves nothing running.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "support/error.h"

namespace fakecluster {

using rebalancer::Error;

struct ControllerLaunch {
  std::string program;
  std::vector<std::string> args;  // args[0] is the name the child sees
  std::map<std::string, std::string> env;  // the whole environment, nothing inherited
  // Called on the reader thread, one line at a time, without its newline.
  std::function<void(const std::string& line)> onLine;
  // Called on the reader thread once the child's output has ended.
  std::function<void()> onEnd;
};

class ControllerProcess {
 public:
  ControllerProcess() = default;
  ~ControllerProcess();  // stop()
  ControllerProcess(const ControllerProcess&) = delete;
  ControllerProcess& operator=(const ControllerProcess&) = delete;

  // Must be called from a thread that lives as long as the child should:
  // the child is killed when the thread that started it ends.
  Error start(ControllerLaunch launch);
  // How it ended ("exit status 1", "signal 15"), or nothing while it runs.
  std::optional<std::string> ended();
  // SIGTERM, then SIGKILL after `grace`; reaps the child and joins the reader.
  // Returns how it ended.
  std::string stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  // Waits up to timeout for the child to end; the status text once it has.
  std::optional<std::string> reap(std::chrono::milliseconds timeout);
  void readLoop(int fd);

  ControllerLaunch launch_;
  pid_t pid_ = -1;
  int pidFd_ = -1;
  std::optional<std::string> endedAs_;
  std::thread reader_;
};

}  // namespace fakecluster

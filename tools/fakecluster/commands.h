// The simulated cluster's commands, typed on standard input or scheduled by a
// script: "ready NAME", "notready NAME", "add NAME", "touch NAME",
// "placement", "quit". A script is "TIME:COMMAND" entries separated by ";",
// TIME counted from the start as "5s" or "500ms": "5s:ready node-4;20s:add node-5".
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sim_cluster.h"
#include "support/error.h"
#include "support/result.h"

namespace fakecluster {

using rebalancer::Error;

struct Command {
  enum class Kind { Ready, NotReady, Add, Touch, Placement, Quit } kind = Kind::Placement;
  std::string node;  // for Ready, NotReady, Add, Touch
};

struct ScheduledCommand {
  std::chrono::milliseconds at{0};
  Command command;
};

rebalancer::Result<Command> parseCommand(std::string_view line);
// Entries come back in time order (equal times in the order given).
rebalancer::Result<std::vector<ScheduledCommand>> parseScript(std::string_view script);

// Carries out a node command, or shows the placement; returns what to show.
// Quit is left to the caller.
rebalancer::Result<std::string> applyCommand(const Command& command, SimCluster& cluster);

// Carries out timed commands on a thread of its own, each at its time counted
// from start(); stops promptly.
class ScriptRunner {
 public:
  // run is called on the runner's thread for each command, in order.
  ScriptRunner(std::vector<ScheduledCommand> script, std::function<void(const Command&)> run);
  ~ScriptRunner();  // stop()
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  void start();
  void stop();

 private:
  void loop(std::chrono::steady_clock::time_point start);

  const std::vector<ScheduledCommand> script_;
  const std::function<void(const Command&)> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace fakecluster

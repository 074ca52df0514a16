// ScriptRunner: carries out timed commands on a thread of its own, each at its
// time counted from start(); stops promptly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "commands.h"

namespace fakecluster {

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

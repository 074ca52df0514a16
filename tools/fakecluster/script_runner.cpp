/*
 * Steps through a script on one thread, sleeping until each entry is due or stop() wakes it.
 * Entries run in script order, and one whose time has passed runs at once.
 */
#include "script_runner.h"

namespace fakecluster {

ScriptRunner::ScriptRunner(std::vector<ScheduledCommand> script, std::function<void(const Command&)> run)
    : script_(std::move(script)), run_(std::move(run)) {}

ScriptRunner::~ScriptRunner() { stop(); }

void ScriptRunner::start() {
  if (thread_.joinable() || script_.empty()) return;
  thread_ = std::thread([this, t0 = std::chrono::steady_clock::now()] { loop(t0); });
}

void ScriptRunner::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ScriptRunner::loop(std::chrono::steady_clock::time_point start) {
  for (const auto& entry : script_) {
    {
      std::unique_lock lock(mu_);
      // True only when stopped; a timeout means the entry is due.
      if (cv_.wait_until(lock, start + entry.at, [&] { return stopped_; })) return;
    }
    // Called without the lock, so stop() can set its flag meanwhile; it then waits in join for the
    // command to end.
    run_(entry.command);
  }
}

}  // namespace fakecluster

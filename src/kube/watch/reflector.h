// Reflector: keeps the node watch's change queue fed from the API server.
// Each cycle lists all nodes (paged, at the right resource version) and then
// watches from the list's resource version, watch after watch, until a
// failure ends the cycle; the next cycle starts after a backoff delay. It
// never gives up; stop() ends run() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kube/api/cluster_api.h"
#include "kube/watch/backoff.h"
#include "kube/watch/change_queue.h"
#include "support/clock.h"

class Reflector {
 public:
  // name: identifies this watch in diagnostic lines; typeName: the watched
  // type as those lines show it.
  Reflector(NodeSource& source, ChangeQueue& fifo, Clock& clock, UnitRandom random,
            std::string name, std::string typeName = "*v1.Node");

  // Lists and watches until stop(). Runs on the caller's thread.
  void run();
  void stop();

  static constexpr int64_t kPageSize = 500;
  static constexpr auto kListTraceThreshold = std::chrono::seconds(10);
  static constexpr auto kMinWatchDuration = std::chrono::seconds(1);

 private:
  struct ListResult {
    std::vector<NodeMeta> items;
    std::string resourceVersion;
    bool singlePage = true;
    ApiError err;
  };

  bool stopped() const { return stopped_.load(); }
  // One list, applied to the queue on success. False when the cycle must end.
  bool listAndStore();
  ListResult listAll(const std::optional<std::string>& resourceVersion, bool paged);
  // Watches until a failure (returns) or stop().
  void watchUntilFailure();
  // Waits d on the clock, or less if stopped.
  void wait(Clock::Duration d);
  void logFailedToWatch(const std::string& err);
  void traceList(Clock::TimePoint start, const ListResult& result, Clock::TimePoint listed,
                 Clock::TimePoint stored);

  NodeSource& source_;
  ChangeQueue& fifo_;
  Clock& clock_;
  UnitRandom random_;
  const std::string name_;
  const std::string typeName_;
  Backoff backoff_;         // between cycles
  Backoff refusedBackoff_;  // between watches whose connection was refused

  // Only the run() thread touches these.
  std::string lastResourceVersion_;
  bool listedOnce_ = false;
  bool resourceVersionUnavailable_ = false;
  bool firstListSinglePage_ = false;
  std::chrono::steady_clock::time_point lastFailureLine_{};

  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

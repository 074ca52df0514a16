// Reflector: keeps the node watch's change queue fed from the API server.
// Each cycle lists all nodes (paged, at the right resource version) and then
// watches from the list's resource version, watch after watch, until a
// failure ends the cycle; the next cycle starts after a backoff delay. It
// never gives up; stop() ends run() from any thread. What comes next is
// decided by the state machine in reflector_state.h; this class performs
// its requests and writes its lines.
//
// run() on one thread at a time; stop() from any thread. The source, the
// change queue and the clock must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kube/api/cluster_api.h"
#include "kube/watch/backoff.h"
#include "kube/watch/change_queue.h"
#include "kube/watch/reflector_state.h"
#include "support/clock.h"

namespace rebalancer::kube {

class Reflector {
 public:
  // name: identifies this watch in diagnostic lines; typeName: the watched
  // type as those lines show it.
  Reflector(NodeSource& source, ChangeQueue& changeQueue, Clock& clock, UnitRandom random,
            std::string name, std::string typeName = "*v1.Node");

  // Lists and watches until stop(). Runs on the caller's thread.
  void run();
  void stop();

  static constexpr auto kListTraceThreshold = std::chrono::seconds(10);

 private:
  // The pages of the list under way, and when it began.
  struct ListProgress {
    Clock::TimePoint start;
    Clock::TimePoint lastPageEnd;
    std::vector<NodeMeta> items;
  };

  bool stopped() const { return stopped_.load(); }
  ListPageOutcome listPage(const NodeListOptions& options, std::optional<ListProgress>& list);
  WatchOutcome watch(const std::string& resourceVersion);
  // Waits d on the clock, or less if stopped.
  void wait(Clock::Duration d);
  void report(const ReflectorReport& r);
  void logFailedToWatch(const std::string& err);
  void traceList(const ListProgress& list, const ApiError& err, Clock::TimePoint stored);

  NodeSource& source_;
  ChangeQueue& changeQueue_;
  Clock& clock_;
  UnitRandom random_;
  const std::string name_;
  const std::string typeName_;
  Backoff backoff_;         // between cycles
  Backoff refusedBackoff_;  // between watches whose connection was refused
  std::chrono::steady_clock::time_point lastFailureLine_{};  // real time: see logFailedToWatch

  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace rebalancer::kube

// Reflector: keeps the node watch's change queue fed from the API server.
// Each cycle lists all nodes (paged, at the right resource version) and then
// watches from the list's resource version, watch after watch, until a
// failure ends the cycle; the next cycle starts after a backoff delay. It
// never gives up; stop() ends run() from any thread.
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

  static constexpr int64_t kPageSize = 500;
  static constexpr auto kListTraceThreshold = std::chrono::seconds(10);
  static constexpr auto kMinWatchDuration = std::chrono::seconds(1);

 private:
  // Where a cycle stands. run() steps from Listing until stop(): a good list
  // leads to Watching, a failed one (and the end of the watches) to
  // BackingOff, whose delay leads to Listing again.
  enum class Phase : uint8_t { Listing, Watching, BackingOff };
  Phase step(Phase phase);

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
  ChangeQueue& changeQueue_;
  Clock& clock_;
  UnitRandom random_;
  const std::string name_;
  const std::string typeName_;
  Backoff backoff_;         // between cycles
  Backoff refusedBackoff_;  // between watches whose connection was refused

  // What the next list asks for; only the run() thread touches these.
  std::string lastResourceVersion_;
  bool listedOnce_ = false;                  // a list has succeeded: list from lastResourceVersion_
  bool resourceVersionUnavailable_ = false;  // the server refused it: list without a version
  bool firstListSinglePage_ = false;         // the first good list came whole: later ones unpaged
  std::chrono::steady_clock::time_point lastFailureLine_{};  // real time: see logFailedToWatch

  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace rebalancer::kube

// ScriptedNodeSource: a NodeSource for node watch tests. Lists are answered
// from a script (then from a default node set); watch requests can be made
// to fail at once, and an open watch plays a stream of items the test feeds
// (events, a clean end, a failure, or a step of the manual clock). Every
// request is recorded with the clock's time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kube/api/cluster_api.h"
#include "testing/manual_clock.h"
#include "testing/wait_until.h"
#include "support/result.h"

namespace testing_support {

using rebalancer::Clock;
using rebalancer::kube::ApiError;
using rebalancer::kube::NodeListOptions;
using rebalancer::kube::NodeListPage;
using rebalancer::kube::NodeMeta;
using rebalancer::kube::NodeSource;
using rebalancer::kube::NodeWatchOptions;
using rebalancer::kube::WatchEvent;
using rebalancer::kube::WatchEventType;

class ScriptedNodeSource : public NodeSource {
 public:
  struct ListAnswer {
    NodeListPage page;
    ApiError err;
    Clock::Duration takes{};  // the clock moves this much while the list runs
  };
  struct StreamItem {
    enum class Kind { Event, End, Fail, Advance } kind = Kind::End;
    WatchEvent event;
    ApiError err;
    Clock::Duration advance{};
  };

  explicit ScriptedNodeSource(ManualClock& clock) : clock_(clock) {}

  // What a list answers once the script is used up: one page of these nodes.
  void setNodes(std::vector<NodeMeta> nodes, std::string rv) {
    std::lock_guard<std::mutex> g(mu_);
    nodes_ = std::move(nodes);
    rv_ = std::move(rv);
    defaultErr_ = {};
  }
  // ... or this error, for ever.
  void setListError(ApiError err) {
    std::lock_guard<std::mutex> g(mu_);
    defaultErr_ = std::move(err);
  }
  void scriptList(ListAnswer answer) {
    std::lock_guard<std::mutex> g(mu_);
    listScript_.push_back(std::move(answer));
  }
  // The next watch request fails at once with err.
  void scriptWatchFailure(ApiError err) {
    std::lock_guard<std::mutex> g(mu_);
    watchFailures_.push_back(std::move(err));
  }

  void stream(StreamItem item) {
    std::lock_guard<std::mutex> g(mu_);
    stream_.push_back(std::move(item));
    cv_.notify_all();
  }
  void event(WatchEventType type, const std::string& name, const std::string& rv) {
    StreamItem item{StreamItem::Kind::Event};
    item.event.type = type;
    item.event.node = {name, rv};
    stream(std::move(item));
  }
  void errorEvent(ApiError err) {
    StreamItem item{StreamItem::Kind::Event};
    item.event.type = WatchEventType::Error;
    item.event.error = std::move(err);
    stream(std::move(item));
  }
  void endWatch() { stream({StreamItem::Kind::End}); }
  void breakWatch(ApiError err) {
    StreamItem item{StreamItem::Kind::Fail};
    item.err = std::move(err);
    stream(std::move(item));
  }
  void advanceDuringWatch(Clock::Duration d) {
    StreamItem item{StreamItem::Kind::Advance};
    item.advance = d;
    stream(std::move(item));
  }

  std::vector<NodeListOptions> lists() const {
    std::lock_guard<std::mutex> g(mu_);
    return lists_;
  }
  std::vector<Clock::TimePoint> listTimes() const {
    std::lock_guard<std::mutex> g(mu_);
    return listTimes_;
  }
  std::vector<NodeWatchOptions> watches() const {
    std::lock_guard<std::mutex> g(mu_);
    return watches_;
  }
  size_t listCount() const { return lists().size(); }
  size_t watchCount() const { return watches().size(); }
  // True while an open watch waits for the test to feed its stream.
  bool waitingForStream() const {
    std::lock_guard<std::mutex> g(mu_);
    return streamWaiters_ > 0;
  }

  // Waits (bounded, real time) until pred holds.
  bool waitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return testing_support::waitUntil(pred, timeout, std::chrono::milliseconds(1));
  }

  rebalancer::Result<NodeListPage, ApiError> listNodesPage(const NodeListOptions& options) override {
    ListAnswer answer;
    {
      std::lock_guard<std::mutex> g(mu_);
      lists_.push_back(options);
      listTimes_.push_back(clock_.now());
      if (!listScript_.empty()) {
        answer = std::move(listScript_.front());
        listScript_.pop_front();
      } else if (defaultErr_) {
        answer.err = defaultErr_;
      } else {
        answer.page.items = nodes_;
        answer.page.resourceVersion = rv_;
      }
    }
    if (answer.takes > Clock::Duration::zero()) clock_.advance(answer.takes);
    return {std::move(answer.page), std::move(answer.err)};
  }

  ApiError watchNodes(const NodeWatchOptions& options,
                      const std::function<bool(const WatchEvent&)>& onEvent,
                      const std::function<bool()>& cancelled) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      watches_.push_back(options);
      if (!watchFailures_.empty()) {
        ApiError err = std::move(watchFailures_.front());
        watchFailures_.pop_front();
        return err;
      }
    }
    for (;;) {
      StreamItem item;
      {
        std::unique_lock<std::mutex> lock(mu_);
        while (stream_.empty()) {
          if (cancelled()) return {};
          ++streamWaiters_;
          cv_.wait_for(lock, std::chrono::milliseconds(5));
          --streamWaiters_;
        }
        item = std::move(stream_.front());
        stream_.pop_front();
      }
      switch (item.kind) {
        case StreamItem::Kind::Event:
          if (!onEvent(item.event)) return {};
          break;
        case StreamItem::Kind::End:
          return {};
        case StreamItem::Kind::Fail:
          return item.err;
        case StreamItem::Kind::Advance:
          clock_.advance(item.advance);
          break;
      }
    }
  }

 private:
  ManualClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<NodeMeta> nodes_;
  std::string rv_ = "1";
  ApiError defaultErr_;
  std::deque<ListAnswer> listScript_;
  std::deque<ApiError> watchFailures_;
  std::deque<StreamItem> stream_;
  int streamWaiters_ = 0;
  std::vector<NodeListOptions> lists_;
  std::vector<Clock::TimePoint> listTimes_;
  std::vector<NodeWatchOptions> watches_;
};

// Moves the clock on a step at a time, letting the other threads run between
// steps, until pred holds; false if it never does within maxSteps.
inline bool pumpClock(ManualClock& clock, const std::function<bool()>& pred,
                      Clock::Duration step = std::chrono::seconds(1), int maxSteps = 3000) {
  for (int i = 0; i < maxSteps; ++i) {
    if (pred()) return true;
    clock.advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Like pumpClock, for tests that measure when things happen on the clock:
// each step waits (up to a second of real time) until some thread is parked
// on the clock with nothing due, so a thread that a busy machine is slow to
// schedule still acts at the time it was meant to, not several steps later.
inline bool pumpClockWhenParked(ManualClock& clock, const std::function<bool()>& pred,
                                Clock::Duration step, int maxSteps) {
  for (int i = 0; i < maxSteps; ++i) {
    if (pred()) return true;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!clock.parkedUntilLater() && !pred() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock.advance(step);
  }
  return pred();
}

}  // namespace testing_support

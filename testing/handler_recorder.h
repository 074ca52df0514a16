// Recorder: a NodeHandler for node watch tests that records each call with
// the clock's time, and can hold the delivery thread before a call.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kube/watch/node_watch.h"
#include "testing/wait_until.h"

namespace testing_support {

using rebalancer::Clock;
using rebalancer::kube::NodeHandler;
using rebalancer::kube::NodeMeta;

// Records every handler call as "add a/1", "update a/1 a/2" or "delete a/3",
// with the clock's time when it started.
class Recorder {
 public:
  explicit Recorder(Clock& clock) : clock_(clock) {}

  NodeHandler handler(bool addAndDelete = true) {
    NodeHandler h;
    h.onUpdate = [this](const NodeMeta& o, const NodeMeta& n) { record("update " + str(o) + " " + str(n)); };
    if (addAndDelete) {
      h.onAdd = [this](const NodeMeta& n) { record("add " + str(n)); };
      h.onDelete = [this](const NodeMeta& n) { record("delete " + str(n)); };
    }
    return h;
  }

  // Runs before each call is recorded, on the delivery thread.
  void beforeEach(std::function<void()> fn) { before_ = std::move(fn); }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<Clock::TimePoint> times() const {
    std::lock_guard<std::mutex> g(mu_);
    return times_;
  }
  size_t count() const { return calls().size(); }
  bool waitForCount(size_t n) const {
    return testing_support::waitUntil([&] { return count() >= n; }, std::chrono::seconds(20), std::chrono::milliseconds(1));
  }

  // The calls about one node, in order.
  std::vector<std::string> callsFor(const std::string& node) const {
    std::vector<std::string> out;
    for (const std::string& c : calls())
      if (c.find(" " + node + "/") != std::string::npos) out.push_back(c);
    return out;
  }

 private:
  static std::string str(const NodeMeta& n) { return n.name + "/" + n.resourceVersion; }
  void record(std::string call) {
    Clock::TimePoint t = clock_.now();
    if (before_) before_();
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(call));
    times_.push_back(t);
  }

  Clock& clock_;
  std::function<void()> before_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Clock::TimePoint> times_;
};

}  // namespace testing_support

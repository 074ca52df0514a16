// ManualClock: a Clock for tests whose time moves only when told to.
// sleepFor(d) returns at once after moving the time forward by d (and records
// d); advance(d) moves it forward and wakes the threads in waitUntil.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/clock.h"

namespace testing_support {

using rebalancer::Clock;

class ManualClock final : public Clock {
 public:
  // With sleepAdvances false, sleepFor only records: time stands still until
  // advance(), so concurrent sleepers do not push each other's time along.
  explicit ManualClock(bool sleepAdvances = true) : sleepAdvances_(sleepAdvances) {}

  TimePoint now() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }

  void sleepFor(Duration d) override {
    std::lock_guard<std::mutex> g(mu_);
    sleeps_.push_back(d);
    if (sleepAdvances_ && d > Duration::zero()) {
      now_ += d;
      wakeLocked();
    }
  }

  // A waiter can miss a wake-up that lands between its check and its wait;
  // the short real wait bounds that, and callers re-check in a loop anyway.
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (now_ >= deadline) return;
      waiters_.push_back({&cv, deadline});
    }
    cv.wait_for(lock, std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> g(mu_);
    waiters_.erase(std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; }));
  }

  // True while some thread waits in waitUntil, every waiter's deadline is
  // still ahead and each began its wait after the time last moved: each has
  // seen the time and found nothing due, so moving the time now cannot
  // outrun a thread the machine has not scheduled yet, and a test may assert
  // that nothing happened until now.
  bool parkedUntilLater() {
    std::lock_guard<std::mutex> g(mu_);
    return !waiters_.empty() && std::all_of(waiters_.begin(), waiters_.end(), [&](const Waiter& w) {
             return w.deadline > now_ && !w.beforeMove;
           });
  }

  // The deadlines of the threads waiting in waitUntil now, earliest first.
  std::vector<TimePoint> deadlines() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<TimePoint> out;
    for (const Waiter& w : waiters_) out.push_back(w.deadline);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The calendar time moves with now(); it starts at the real one unless set.
  WallTime wallNow() override {
    std::lock_guard<std::mutex> g(mu_);
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
  }
  void setWallNow(WallTime t) {
    std::lock_guard<std::mutex> g(mu_);
    wallStart_ = t - std::chrono::duration_cast<WallTime::duration>(now_ - start_);
  }

  void advance(Duration d) {
    std::lock_guard<std::mutex> g(mu_);
    now_ += d;
    wakeLocked();
  }

  // Every duration passed to sleepFor so far, in call order.
  std::vector<Duration> sleeps() {
    std::lock_guard<std::mutex> g(mu_);
    return sleeps_;
  }

  // Time passed since the clock was made.
  Duration elapsed() {
    std::lock_guard<std::mutex> g(mu_);
    return now_ - start_;
  }

 private:
  struct Waiter {
    std::condition_variable* cv;
    TimePoint deadline;
    bool beforeMove = false;  // waiting since before the time last moved
  };

  void wakeLocked() {
    for (auto& w : waiters_) {
      w.beforeMove = true;
      w.cv->notify_all();
    }
  }

  // Far from the epoch, so "never happened" (a zero time point) is long ago.
  static constexpr TimePoint start_{std::chrono::hours(24)};

  std::mutex mu_;
  TimePoint now_ = start_;
  WallTime wallStart_ = std::chrono::system_clock::now();
  std::vector<Duration> sleeps_;
  std::vector<Waiter> waiters_;
  bool sleepAdvances_;
};

}  // namespace testing_support

/*
 * Implements Clock over the standard library's steady and system clocks and hands out one shared
 * instance for the process.
 */
#include "support/clock.h"

#include <thread>

namespace rebalancer {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() override { return std::chrono::system_clock::now(); }

  void sleepFor(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }

  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

// The static local is initialised exactly once, even when several threads make the first call
// together.
Clock& Clock::real() {
  // Never destroyed: threads still running at exit may use it.
  static RealClock* clock = new RealClock;
  return *clock;
}

}  // namespace rebalancer

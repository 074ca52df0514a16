// Clock: the time source of everything whose behaviour is about time (rate
// limiter, token refresh, backoff, resync, credential expiry), so tests can
// drive it by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace rebalancer {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // The calendar time, for what the server states as one (an expiry).
  virtual WallTime wallNow() = 0;
  virtual void sleepFor(Duration d) = 0;
  // Waits on cv (lock held) until notified or the clock reaches deadline.
  // May return early; callers re-check their condition in a loop.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) = 0;

  // The process's real steady clock.
  static Clock& real();
};

}  // namespace rebalancer

// Clock: the time source of everything whose behaviour is about time (rate
// limiter, token refresh, backoff, resync), so tests can drive it by hand.
#pragma once

#include <chrono>

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleepFor(Duration d) = 0;

  // The process's real steady clock.
  static Clock& real();
};

// Backoff: the growing, jittered delays between the node watch's retries.
// The delay starts at `initial` and doubles after each use up to `cap`; each
// wait adds a uniformly random 0-100 % of the delay, and the sequence starts
// over when more than `resetAfter` has passed since the previous choice.
#pragma once

#include <chrono>
#include <functional>

#include "support/clock.h"

namespace rebalancer::kube {

// A source of numbers drawn uniformly from [0, 1).
using UnitRandom = std::function<double()>;

// A thread-safe UnitRandom seeded from the system's entropy source.
UnitRandom systemRandom();

// Not thread-safe: one owner calls next(). The clock must outlive it.
class Backoff {
 public:
  explicit Backoff(Clock& clock, UnitRandom random = systemRandom(),
                   Clock::Duration initial = std::chrono::milliseconds(800),
                   Clock::Duration cap = std::chrono::seconds(30),
                   Clock::Duration resetAfter = std::chrono::minutes(2));

  // The wait to use now; advances the sequence. Not thread-safe.
  Clock::Duration next();

 private:
  Clock& clock_;
  UnitRandom random_;
  Clock::Duration initial_, cap_, resetAfter_;
  Clock::Duration delay_;
  bool used_ = false;
  Clock::TimePoint lastChosen_{};
};

}  // namespace rebalancer::kube

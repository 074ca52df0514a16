#include "kube/client/rate_limiter.h"

#include <algorithm>

namespace rebalancer::kube {

RateLimiter::RateLimiter(double qps, int burst, Clock& clock)
    : qps_(qps), burst_(std::max(burst, 1)), clock_(clock), tokens_(burst_), last_(clock.now()) {}

Clock::Duration RateLimiter::wait() {
  if (qps_ <= 0) return Clock::Duration::zero();

  Clock::Duration delay{};
  {
    MutexLock lock(mu_);
    auto now = clock_.now();
    if (now > last_) {
      double elapsed = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
      last_ = now;
    }
    // Reserve the token now, even if it is only refilled later: each caller
    // then sleeps exactly until its own token exists.
    tokens_ -= 1;
    if (tokens_ < 0) {
      delay = std::chrono::round<Clock::Duration>(
          std::chrono::duration<double>(-tokens_ / qps_));
    }
  }
  // Sleep outside the lock so that later callers can take their places.
  if (delay > Clock::Duration::zero()) clock_.sleepFor(delay);
  return delay;
}

}  // namespace rebalancer::kube

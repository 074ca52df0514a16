// RateLimiter: a token bucket shared by every thread that makes requests.
// wait() blocks until a token is free. The client's rate and burst (5 per
// second, burst 10) are chosen where KubeClient makes its limiter.
//
// Thread-safe. The clock must outlive it.
#pragma once

#include <chrono>

#include "support/clock.h"
#include "support/mutex.h"

namespace rebalancer::kube {

class RateLimiter {
 public:
  RateLimiter(double qps, int burst, Clock& clock = Clock::real());

  // Takes one token, sleeping on the clock until one is available.
  // Returns how long it waited.
  Clock::Duration wait() EXCLUDES(mu_);

 private:
  const double qps_;  // <= 0: no limit
  const double burst_;
  Clock& clock_;

  Mutex mu_;
  // Below zero when tokens not yet refilled are already promised to callers
  // now sleeping; that debt is what keeps them in arrival order.
  double tokens_ GUARDED_BY(mu_);
  Clock::TimePoint last_ GUARDED_BY(mu_);  // when tokens_ was last brought up to date
};

}  // namespace rebalancer::kube

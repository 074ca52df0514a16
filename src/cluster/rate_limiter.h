// RateLimiter: a token bucket shared by every thread that makes requests
// (5 per second, burst 10, by default). wait() blocks until a token is free.
#pragma once

#include <chrono>
#include <mutex>

#include "cluster/clock.h"

class RateLimiter {
 public:
  RateLimiter(double qps, int burst, Clock& clock = Clock::real());

  // Takes one token, sleeping on the clock until one is available.
  // Returns how long it waited.
  Clock::Duration wait();

 private:
  // ... (tokens, last refill time, mutex)
};

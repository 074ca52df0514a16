/*
 * Works out retry waits from a stored delay: each call first decides whether the sequence starts
 * over, then adds jitter to the current delay, and last doubles it for the next call.
 */
#include "kube/watch/backoff.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "support/mutex.h"

namespace rebalancer::kube {

UnitRandom systemRandom() {
  struct State {
    Mutex mu;
    std::mt19937_64 engine GUARDED_BY(mu){std::random_device{}()};
    std::uniform_real_distribution<double> unit GUARDED_BY(mu){0.0, 1.0};
  };
  // Copies of the returned function share this one engine and its lock, so they draw from a single
  // sequence.
  auto state = std::make_shared<State>();
  return [state] {
    MutexLock g(state->mu);
    return state->unit(state->engine);
  };
}

Backoff::Backoff(Clock& clock, UnitRandom random, Clock::Duration initial, Clock::Duration cap,
                 Clock::Duration resetAfter)
    : clock_(clock),
      random_(std::move(random)),
      initial_(initial),
      cap_(cap),
      resetAfter_(resetAfter),
      delay_(initial) {}

Clock::Duration Backoff::next() {
  Clock::TimePoint now = clock_.now();
  if (used_ && now - lastChosen_ > resetAfter_) delay_ = initial_;
  used_ = true;
  lastChosen_ = now;

  // Keep a misbehaving source inside [0, 1) so a wait never exceeds twice the delay.
  double r = random_ ? random_() : 0.0;
  // Written as a negation so that NaN, which fails every comparison, also becomes 0.
  if (!(r >= 0.0)) r = 0.0;
  if (r >= 1.0) r = std::nextafter(1.0, 0.0);
  auto jitter = std::chrono::duration_cast<Clock::Duration>(
      std::chrono::duration<double, std::nano>(static_cast<double>(delay_.count()) * r));
  Clock::Duration wait = delay_ + jitter;

  // With the default arguments the delays run 800 ms, 1.6 s, 3.2 s, 6.4 s, 12.8 s, 25.6 s, then
  // stay at 30 s.
  delay_ = std::min(delay_ * 2, cap_);
  return wait;
}

}  // namespace rebalancer::kube

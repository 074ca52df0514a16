#include "kube/client/rate_limiter.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/manual_clock.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using testing_support::ManualClock;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Rounding from the bucket's floating-point arithmetic stays far below this.
constexpr auto kSlack = std::chrono::microseconds(1);

void expectNear(Clock::Duration got, Clock::Duration want, const std::string& what) {
  EXPECT_LE(got > want ? got - want : want - got, kSlack)
      << what << ": got " << got.count() << " ns, want " << want.count() << " ns";
}

TEST(RateLimiter, BurstPassesAtOnceThenFivePerSecond) {
  ManualClock clock;
  RateLimiter limiter(5, 10, clock);

  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(limiter.wait(), Clock::Duration::zero()) << "request " << i;
  }
  EXPECT_EQ(clock.elapsed(), Clock::Duration::zero());

  for (int i = 11; i <= 30; ++i) {
    expectNear(limiter.wait(), milliseconds(200), "request " + std::to_string(i));
  }
  // The 30th request leaves 20 intervals of 200 ms after the burst.
  expectNear(clock.elapsed(), seconds(4), "time of the 30th request");
  EXPECT_EQ(clock.sleeps().size(), 20u);
}

TEST(RateLimiter, IdleTimeRefillsUpToTheBurstOnly) {
  struct Case {
    Clock::Duration idle;
    int freeAfterwards;  // requests that then pass without waiting
  };
  const Case cases[] = {
      {milliseconds(0), 0},
      {milliseconds(400), 2},
      {seconds(1), 5},
      {seconds(2), 10},
      {seconds(3600), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("idle " + std::to_string(c.idle.count()) + " ns");
    ManualClock clock;
    RateLimiter limiter(5, 10, clock);
    for (int i = 0; i < 10; ++i) limiter.wait();
    clock.advance(c.idle);

    for (int i = 0; i < c.freeAfterwards; ++i) {
      EXPECT_EQ(limiter.wait(), Clock::Duration::zero()) << "request " << i + 1;
    }
    expectNear(limiter.wait(), milliseconds(200), "first request past the refill");
  }
}

// Threads racing for tokens while time stands still: the burst goes to
// exactly ten callers and everybody else gets a distinct later slot, one
// interval apart, whatever order the threads arrive in.
TEST(RateLimiter, ConcurrentCallersGetDistinctSlots) {
  ManualClock clock(/*sleepAdvances=*/false);
  RateLimiter limiter(5, 10, clock);
  constexpr int kThreads = 8, kCallsEach = 12;

  std::vector<std::vector<Clock::Duration>> waits(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) waits[t].push_back(limiter.wait());
    });
  }
  for (auto& th : threads) th.join();

  std::vector<Clock::Duration> all;
  for (const auto& w : waits) all.insert(all.end(), w.begin(), w.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kCallsEach});
  for (size_t i = 0; i < all.size(); ++i) {
    auto slot = i < 10 ? Clock::Duration::zero() : milliseconds(200) * static_cast<int>(i - 9);
    expectNear(all[i], slot, "slot " + std::to_string(i));
  }
}

}  // namespace

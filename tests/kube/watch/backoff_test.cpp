/*
 * Pins the waits that Backoff hands out, on a hand-moved clock so that nothing sleeps. Each wait
 * is a delay that doubles from call to call up to a cap, plus a share of that delay set by the
 * random source. The clock matters only through the idle gap between calls, which decides whether
 * the sequence starts over.
 */
#include "kube/watch/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "testing/manual_clock.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using testing_support::ManualClock;

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(BackoffTest, DelaysDoubleToTheCapWithJitterOnTop) {
  struct Case {
    const char* name;
    double random;
    std::vector<milliseconds> waits;
  };
  // At 0.5 the first wait is 800 + 0.5 * 800 = 1200 ms. The cap holds the delay, not the sum:
  // 25600 doubles to 51200, is cut to 30 s, and jitter still lifts it to 45 s.
  const Case cases[] = {
      {"no jitter", 0.0,
       {milliseconds(800), milliseconds(1600), milliseconds(3200), milliseconds(6400),
        milliseconds(12800), milliseconds(25600), seconds(30), seconds(30)}},
      {"half jitter", 0.5,
       {milliseconds(1200), milliseconds(2400), milliseconds(4800), milliseconds(9600),
        milliseconds(19200), milliseconds(38400), seconds(45), seconds(45)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Backoff backoff(clock, [&] { return c.random; });
    for (milliseconds want : c.waits) {
      EXPECT_EQ(backoff.next(), want);
      // Stays well under the two idle minutes that would restart the sequence.
      clock.advance(seconds(5));
    }
  }
}

TEST(BackoffTest, WaitsStayBelowTwiceTheDelayWhateverTheSource) {
  ManualClock clock;
  for (double r : {0.999999, 1.0, 7.0, -3.0}) {
    Backoff backoff(clock, [r] { return r; });
    Clock::Duration first = backoff.next();
    EXPECT_GE(first, milliseconds(800)) << r;
    EXPECT_LT(first, milliseconds(1600)) << r;
  }
}

TEST(BackoffTest, StartsOverOnlyAfterMoreThanTwoMinutesIdle) {
  ManualClock clock;
  Backoff backoff(clock, [] { return 0.0; });
  EXPECT_EQ(backoff.next(), milliseconds(800));
  clock.advance(minutes(2));  // exactly two minutes: the sequence goes on
  EXPECT_EQ(backoff.next(), milliseconds(1600));
  clock.advance(minutes(2) + std::chrono::nanoseconds(1));
  EXPECT_EQ(backoff.next(), milliseconds(800));
  EXPECT_EQ(backoff.next(), milliseconds(1600));
}

TEST(BackoffTest, SystemRandomIsInTheUnitInterval) {
  UnitRandom random = systemRandom();
  double lo = 1, hi = 0;
  // Enough draws that an even source practically cannot miss either outer tenth.
  for (int i = 0; i < 2000; ++i) {
    double r = random();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  // Spread over the interval, not stuck at a point.
  EXPECT_LT(lo, 0.1);
  EXPECT_GT(hi, 0.9);
}

}  // namespace

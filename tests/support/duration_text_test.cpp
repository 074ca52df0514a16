/*
 * Compares durationText with expected texts in two tables, one mixing units and fractions, one
 * mostly of whole seconds. On a mismatch the loops print the duration as a nanosecond count.
 */
#include "support/duration_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

// Below one second the unit shrinks to fit, so 1500 microseconds read "1.5ms"; from a minute up,
// smaller units stay even when zero, as in "1h0m0s".
TEST(DurationText, UsesTheShortestFormWithTheLargestUnit) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(7), "7ns"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(150), "150ms"},
      {milliseconds(1200), "1.2s"},
      {seconds(2), "2s"},
      {nanoseconds(1234567891), "1.234567891s"},
      {milliseconds(90500), "1m30.5s"},
      {seconds(3600), "1h0m0s"},
      {milliseconds(-1500), "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.text) << c.d.count();
}

// Whole seconds, as the API's "timeout" parameter of a watch carries them.
TEST(DurationText, WholeSecondsAsMinutesAndSeconds) {
  using namespace std::chrono;
  // Hours are the largest unit, so 90000 seconds give "25h0m0s". nanoseconds::min() is there
  // because its magnitude does not fit in the signed 64-bit count, so simply negating it would
  // overflow.
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {seconds(0), "0s"},        {seconds(1), "1s"},           {seconds(59), "59s"},
      {seconds(60), "1m0s"},     {seconds(61), "1m1s"},        {seconds(300), "5m0s"},
      {seconds(481), "8m1s"},    {seconds(599), "9m59s"},      {seconds(3600), "1h0m0s"},
      {seconds(3661), "1h1m1s"}, {seconds(90000), "25h0m0s"},  {seconds(-90), "-1m30s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

}  // namespace

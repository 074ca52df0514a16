/*
 * Feeds parseRfc3339 tables of timestamps and checks the whole seconds since 1970 in UTC, the
 * nanosecond part, and that malformed or impossible dates give an error. The parser returns a time
 * and an error together; the time is compared only when the error is unset. Both tests walk their
 * table in one loop, so each row is traced by its text.
 */
#include "support/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

// An offset is subtracted to reach UTC: 14:34:56+02:00 and 07:04:56-05:30 both mean 12:34:56Z, and
// 1970-01-01T00:00:00+23:59 lies 86340 seconds before the epoch. February 29 passes in 2024 and
// 2000 but not in 1900, a century year not divisible by 400.
TEST(ParseRfc3339, WholeSecondsSinceEpoch) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;  // nullopt: must be rejected
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T12:34:56Z", 1714566896},
      {"2024-05-01t12:34:56z", 1714566896},
      {"2024-05-01T14:34:56+02:00", 1714566896},
      {"2024-05-01T07:04:56-05:30", 1714566896},
      {"2024-05-01T12:34:56.000000001Z", 1714566896},
      {"2024-05-01T12:34:56.999999999+00:00", 1714566896},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2000-02-29T00:00:00Z", 951782400},
      {"1969-12-31T23:59:59Z", -1},
      {"1969-12-31T23:59:59.5Z", -1},  // floor, not towards zero
      {"1900-01-01T00:00:00Z", -2208988800},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"1970-01-01T00:00:00+23:59", -86340},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-05-00T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:60:00Z", std::nullopt},
      {"2024-05-01T12:34:60Z", std::nullopt},
      {"2024-05-01T12:34:56", std::nullopt},
      {"2024-05-01 12:34:56Z", std::nullopt},
      {"2024-5-01T12:34:56Z", std::nullopt},
      {"2024-05-01T12:34:56.Z", std::nullopt},
      {"2024-05-01T12:34:56+0200", std::nullopt},
      {"2024-05-01T12:34:56+02", std::nullopt},
      {"2024-05-01T12:34:56+24:00", std::nullopt},
      {"2024-05-01T12:34:56Zjunk", std::nullopt},
      {"2024-05-01T12:34:56+02:00 ", std::nullopt},
      {"+2024-05-01T12:34:56Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [time, err] = parseRfc3339(c.text);
    if (c.want) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(time.seconds, *c.want);
    } else {
      EXPECT_TRUE(err);
    }
  }
}

TEST(ParseRfc3339, KeepsTheFractionToTheNanosecond) {
  struct Case {
    const char* text;
    int64_t seconds;
    // Counts forward from seconds, before 1970 too: 23:59:59.5 on the last day of 1969 is -1 s
    // plus 500000000 ns. A tenth fraction digit is accepted and does not change the result.
    int32_t nanoseconds;
  } cases[] = {
      {"2024-05-01T12:34:56Z", 1714566896, 0},
      {"2024-05-01T12:34:56.25Z", 1714566896, 250000000},
      {"2024-05-01T12:34:56.123456789Z", 1714566896, 123456789},
      {"2024-05-01T12:34:56.1234567891Z", 1714566896, 123456789},
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [time, err] = parseRfc3339(c.text);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(time.seconds, c.seconds);
    EXPECT_EQ(time.nanoseconds, c.nanoseconds);
  }
}

}  // namespace

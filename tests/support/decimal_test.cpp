/*
 * Runs parseDecimal over two tables of texts, one in base ten with varied bounds and sign rules,
 * one in other bases over the full int64_t range. Each row holds the input and the expected error,
 * and a loop parses the text and compares the outcome. The value is compared just for rows that
 * expect success, so the 0 in a failing row is a filler and promises nothing about Decimal::value
 * after an error.
 */
#include "support/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

// Syntax is kept apart from Range: with bounds 0 to 10, "-1" is well formed but too small when
// signs are allowed, while "+7" fits and is still a Syntax error when they are refused.
TEST(Decimal, ReadsTheWholeTextWithinItsBounds) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The rows around 2^64 catch wrap-around: 18446744073709551616 would become 0 in 64 bits, and
  // 4294967739 would become 443 in 32 bits, which lies inside 0 to 65535.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string text;
    int64_t min, max;
    Sign sign;
    DecimalError error;
    int64_t value;
  } cases[] = {
      {"0", 0, 10, Sign::Refused, DecimalError::None, 0},
      {"0042", 0, 100, Sign::Refused, DecimalError::None, 42},
      {"65535", 0, 65535, Sign::Refused, DecimalError::None, 65535},
      {"65536", 0, 65535, Sign::Refused, DecimalError::Range, 0},
      {"-1", 0, 10, Sign::Allowed, DecimalError::Range, 0},
      {"+7", -10, 10, Sign::Allowed, DecimalError::None, 7},
      {"-7", -10, 10, Sign::Allowed, DecimalError::None, -7},
      {"-0", 0, 10, Sign::Allowed, DecimalError::None, 0},
      {"+7", 0, 10, Sign::Refused, DecimalError::Syntax, 0},
      {"-7", -10, 10, Sign::Refused, DecimalError::Syntax, 0},
      {"", 0, 10, Sign::Allowed, DecimalError::Syntax, 0},
      {"-", -10, 10, Sign::Allowed, DecimalError::Syntax, 0},
      {"+-1", -10, 10, Sign::Allowed, DecimalError::Syntax, 0},
      {" 1", 0, 10, Sign::Refused, DecimalError::Syntax, 0},
      {"1 ", 0, 10, Sign::Refused, DecimalError::Syntax, 0},
      {"1.5", 0, 10, Sign::Refused, DecimalError::Syntax, 0},
      {"0x10", 0, 100, Sign::Refused, DecimalError::Syntax, 0},
      // Digits far past 64 bits are out of range, never wrapped around.
      {"99999999999999999999999999", 0, kMax, Sign::Refused, DecimalError::Range, 0},
      {"18446744073709551616", 0, kMax, Sign::Refused, DecimalError::Range, 0},
      {"4294967739", 0, 65535, Sign::Refused, DecimalError::Range, 0},
      {"9223372036854775807", kMin, kMax, Sign::Allowed, DecimalError::None, kMax},
      {"9223372036854775808", kMin, kMax, Sign::Allowed, DecimalError::Range, 0},
      {"-9223372036854775808", kMin, kMax, Sign::Allowed, DecimalError::None, kMin},
      {"-9223372036854775809", kMin, kMax, Sign::Allowed, DecimalError::Range, 0},
  };
  for (const Case& c : cases) {
    const Decimal d = parseDecimal(c.text, c.min, c.max, c.sign);
    EXPECT_EQ(d.error, c.error) << '"' << c.text << '"';
    // A failing row stops at the error check.
    if (c.error == DecimalError::None) {
      EXPECT_EQ(d.value, c.value) << '"' << c.text << '"';
    }
  }
}

// The digits of another base: letters in either case, no prefix (the
// caller's syntax), the same bounds and signs.
TEST(Decimal, ReadsTheDigitsOfAnyBase) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Bounds and sign rule are fixed in the loop, so a row needs just the base: "-Ab" in base 16 is
  // -(10 * 16 + 11) = -171.
  struct Case {
    std::string text;
    int base;
    DecimalError error;
    int64_t value;
  } cases[] = {
      {"ff", 16, DecimalError::None, 255},
      {"FF", 16, DecimalError::None, 255},
      {"-Ab", 16, DecimalError::None, -171},
      {"777", 8, DecimalError::None, 511},
      {"8", 8, DecimalError::Syntax, 0},
      {"101", 2, DecimalError::None, 5},
      {"2", 2, DecimalError::Syntax, 0},
      {"g", 16, DecimalError::Syntax, 0},
      {"0x10", 16, DecimalError::Syntax, 0},
      {"7fffffffffffffff", 16, DecimalError::None, kMax},
      {"-8000000000000000", 16, DecimalError::None, kMin},
      {"8000000000000000", 16, DecimalError::Range, 0},
      {"1" + std::string(64, '0'), 2, DecimalError::Range, 0},
  };
  for (const Case& c : cases) {
    // The full range lets "-8000000000000000" in base 16 give kMin, while the same digits without
    // the sign are one past kMax.
    const Decimal d = parseDecimal(c.text, kMin, kMax, Sign::Allowed, c.base);
    EXPECT_EQ(d.error, c.error) << '"' << c.text << "\" base " << c.base;
    if (c.error == DecimalError::None) {
      EXPECT_EQ(d.value, c.value) << '"' << c.text << "\" base " << c.base;
    }
  }
}

}  // namespace

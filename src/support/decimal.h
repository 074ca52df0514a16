// The one reader of integers in the product: ports, prefix lengths, seconds
// from the environment and from Retry-After, date fields, JSON integers, and
// (in any base) the digits of the option parser's integer literals.
#pragma once

#include <cstdint>
#include <string_view>

namespace rebalancer {

enum class DecimalError { None, Syntax, Range };

struct Decimal {
  int64_t value = 0;
  DecimalError error = DecimalError::None;
  explicit operator bool() const { return error == DecimalError::None; }
};

enum class Sign { Refused, Allowed };

// The whole text as an integer within [min, max]: digits only (of `base`,
// 2 to 36; letters in either case), after one '+' or '-' when signs are
// allowed. Syntax when anything else is there (a base prefix such as "0x"
// too: that is the caller's syntax); Range when the digits are fine but the
// value lies outside the bounds, however many digits there are.
Decimal parseDecimal(std::string_view text, int64_t min, int64_t max, Sign sign = Sign::Refused,
                     int base = 10);

}  // namespace rebalancer

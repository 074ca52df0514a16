/*
 * Parses a whole text as an integer, telling malformed text from a value out of range; the
 * magnitude is read unsigned and the sign applied last.
 */
#include "support/decimal.h"

#include <charconv>
#include <limits>

namespace rebalancer {

Decimal parseDecimal(std::string_view text, int64_t min, int64_t max, Sign sign, int base) {
  std::string_view digits = text;
  bool negative = false;
  if (sign == Sign::Allowed && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The sign is read above or refused; from_chars reads digits only (into
  // an unsigned value it takes no sign).
  if (digits.empty()) return {0, DecimalError::Syntax};
  uint64_t magnitude = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude, base);
  // Tested before the range: from_chars consumes all the digits even on overflow, so an overlong
  // number with a non-digit after it is a Syntax error.
  if (ptr != end) return {0, DecimalError::Syntax};
  constexpr uint64_t kMostNegative = uint64_t{1} << 63;  // |INT64_MIN|
  if (ec == std::errc::result_out_of_range || magnitude > (negative ? kMostNegative : kMostNegative - 1))
    return {0, DecimalError::Range};
  int64_t value = static_cast<int64_t>(magnitude);
  // For a magnitude of 2^63 negating value would overflow, since int64_t has no such positive
  // number.
  if (negative) value = magnitude == kMostNegative ? std::numeric_limits<int64_t>::min() : -value;
  if (value < min || value > max) return {0, DecimalError::Range};
  return {value, DecimalError::None};
}

}  // namespace rebalancer

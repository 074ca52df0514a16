// RFC 3339 date and time, the form of every timestamp of the API
// ("2024-05-01T12:34:56Z", "2024-05-01T14:34:56.5+02:00").
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "support/error.h"
#include "support/result.h"

namespace rebalancer {

// A point in time as seconds since 1970-01-01T00:00:00Z plus a fraction.
struct UnixTime {
  int64_t seconds = 0;      // rounded down: -1 for 1969-12-31T23:59:59.5Z
  int32_t nanoseconds = 0;  // past `seconds`, 0 to 999999999
};

// Reads YYYY-MM-DD"T"hh:mm:ss[.fraction](Z|+hh:mm|-hh:mm), with "t" and "z"
// accepted in lower case. The date must exist; the hour is 0-23, minutes and
// seconds 0-59 (a leap second's ":60" is refused, as the API server's own
// parser refuses it); digits of the fraction past the ninth are dropped.
// Nothing may come before or after. Fails with "not an RFC 3339 time".
Result<UnixTime> parseRfc3339(std::string_view text);

}  // namespace rebalancer

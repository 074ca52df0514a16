// Small pieces of request building: URL escaping and the duration text of a
// watch timeout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ , and also the dots
// of a segment that is exactly "." or "..", so that no name can add, remove
// or climb path segments, whatever the HTTP layer does with dot segments.
std::string escapePathSegment(std::string_view segment);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ for a query value.
std::string escapeQueryValue(std::string_view value);

// A span of seconds in the duration form of the API's "timeout" parameter:
// 300 -> "5m0s", 481 -> "8m1s", 3661 -> "1h1m1s", 0 -> "0s", -90 -> "-1m30s".
std::string formatGoDuration(int64_t seconds);

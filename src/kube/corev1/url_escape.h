// Percent-encoding of the names and values that go into request paths and
// queries.
#pragma once

#include <string>
#include <string_view>

namespace rebalancer::kube {

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ , and also the dots
// of a segment that is exactly "." or "..", so that no name can add, remove
// or climb path segments, whatever the HTTP layer does with dot segments.
std::string escapePathSegment(std::string_view segment);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ for a query value.
std::string escapeQueryValue(std::string_view value);

}  // namespace rebalancer::kube

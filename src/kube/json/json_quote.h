// Writing JSON: a string as a JSON string literal.
#pragma once

#include <string>
#include <string_view>

namespace rebalancer::kube {

// s between double quotes, with '"', '\\' and the control characters
// escaped; other bytes (UTF-8 included) are copied as they are.
std::string quoteJsonString(std::string_view s);

}  // namespace rebalancer::kube

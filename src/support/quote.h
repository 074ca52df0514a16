// Double-quoted text with escapes for quotes, backslashes and control
// characters, as the log lines write values that are not plain words.
#pragma once

#include <string>
#include <string_view>

namespace rebalancer {

std::string quote(std::string_view text);

}  // namespace rebalancer

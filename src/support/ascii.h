// Byte-wise text helpers for protocol and file text, where only ASCII has a
// meaning: no locale is consulted.
#pragma once

#include <string>
#include <string_view>

namespace rebalancer {

// text without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
inline std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// text with A-Z turned into a-z.
inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace rebalancer

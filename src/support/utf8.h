// UTF-8 decoding and printability of code points, for quoting and padding
// log text.
#pragma once

#include <cstddef>
#include <string_view>

namespace rebalancer {

// Decodes the well-formed UTF-8 sequence at the start of s into cp and returns
// its length, or 0 when s is empty or does not start with one (overlong
// forms, surrogates and values above U+10FFFF are not well-formed).
std::size_t decodeUtf8(std::string_view s, char32_t& cp);

// Number of characters in s, counting each byte outside well-formed UTF-8 as one.
std::size_t countChars(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space are
// printable; controls, format characters, other separators, surrogates,
// private use and unassigned code points are not.
bool isPrintableCodePoint(char32_t c);

}  // namespace rebalancer

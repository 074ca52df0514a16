// UTF-8: decoding, encoding and checking text, and printability of code
// points, for quoting and padding log text and for JSON strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rebalancer {

// Decodes the well-formed UTF-8 sequence at the start of s into cp and returns
// its length, or 0 when s is empty or does not start with one (overlong
// forms, surrogates and values above U+10FFFF are not well-formed).
std::size_t decodeUtf8(std::string_view s, char32_t& cp);

// Appends the UTF-8 form of cp (at most U+10FFFF, not a surrogate) to out.
void appendUtf8(std::string& out, char32_t cp);

// True when the whole of s is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

// Number of characters in s, counting each byte outside well-formed UTF-8 as one.
std::size_t countChars(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space are
// printable; controls, format characters, other separators, surrogates,
// private use and unassigned code points are not.
bool isPrintableCodePoint(char32_t c);

}  // namespace rebalancer

// The bodies of JSON strings, between their quotes: the quick checks the
// tokenizer runs on every string it keeps, and unescaping for the few that
// need it. Encoding and checking UTF-8 is support/utf8's.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace rebalancer::kube {

namespace json_string {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The n < 8 bytes at p in one word, with 'a' where there are none (some
// bytes may appear twice): loads of fixed size, which the compiler does in
// line, where a copy of n bytes would be a call.
inline uint64_t tailWord(const char* p, size_t n) {
  constexpr uint64_t kFill = kOnes * 'a';
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return a | uint64_t{b} << 32;
  }
  if (n >= 2) {
    uint16_t a, b;
    std::memcpy(&a, p, 2);
    std::memcpy(&b, p + n - 2, 2);
    return a | uint64_t{b} << 16 | kFill << 32;
  }
  return n == 1 ? static_cast<uint8_t>(*p) | kFill << 8 : kFill;
}

// The high bit of each byte of w that is a backslash.
inline uint64_t backslashes(uint64_t w) {
  const uint64_t x = w ^ (kOnes * '\\');
  return (x - kOnes) & ~x & kHighs;
}

// Whether a byte of w is not plain ASCII: a high bit, a control or a backslash.
inline bool unplain(uint64_t w) { return ((w | ((w - kOnes * 0x20) & ~w)) & kHighs) != 0 || backslashes(w) != 0; }

}  // namespace json_string

// Plain ASCII without controls, quotes or backslashes: nothing to unescape
// or check further. Eight bytes at a time, in line, as every kept string
// passes here. (A quote cannot be in a string's body unescaped.)
inline bool isPlainAscii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (json_string::unplain(w)) return false;
  }
  return !json_string::unplain(json_string::tailWord(s.data() + i, s.size() - i));
}

// Member names are short: eight bytes at a time in line beats a call to
// memchr, and a loop over single bytes mispredicts at every name's end.
inline bool hasBackslash(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (json_string::backslashes(w) != 0) return true;
  }
  return json_string::backslashes(json_string::tailWord(s.data() + i, s.size() - i)) != 0;
}

// Unescapes the body of a JSON string (without its quotes) into out.
// Fails on a bad escape, a lone surrogate or a raw control character.
bool unescapeJsonString(std::string_view raw, std::string& out);

}  // namespace rebalancer::kube

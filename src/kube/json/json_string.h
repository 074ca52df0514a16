// The bodies of JSON strings, between their quotes: the quick checks the
// tokenizer runs on every string it keeps, and unescaping for the few that
// need it. Encoding and checking UTF-8 is support/utf8's.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace rebalancer::kube {

// Plain ASCII without controls, quotes or backslashes: nothing to unescape
// or check further. Eight bytes at a time for the long values. In line, as
// every kept string passes here.
inline bool isPlainAscii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // High bit set, or a byte below 0x20.
    const uint64_t low = (w - 0x2020202020202020ULL) & ~w & 0x8080808080808080ULL;
    if ((w & 0x8080808080808080ULL) || low) return false;
    for (size_t j = 0; j < 8; ++j) {
      if (s[i + j] == '\\') return false;
    }
  }
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '\\') return false;
  }
  return true;
}

// Member names are short: eight bytes at a time in line beats a call to
// memchr, and a loop over single bytes mispredicts at every name's end.
inline bool hasBackslash(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t x = w ^ (kOnes * '\\');
    if ((x - kOnes) & ~x & kHighs) return true;
  }
  uint64_t w = 0;
  std::memcpy(&w, s.data() + i, s.size() - i);
  // The bytes past the end are zero, not a backslash.
  const uint64_t x = w ^ (kOnes * '\\');
  return ((x - kOnes) & ~x & kHighs) != 0;
}

// Unescapes the body of a JSON string (without its quotes) into out.
// Fails on a bad escape, a lone surrogate or a raw control character.
bool unescapeJsonString(std::string_view raw, std::string& out);

}  // namespace rebalancer::kube

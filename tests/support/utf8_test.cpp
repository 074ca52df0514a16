#include "support/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

// Each encoding length at both of its ends: what appendUtf8 writes reads
// back as the same code point, in as many bytes, and is valid.
TEST(Utf8, AppendedCodePointsReadBack) {
  struct Case {
    char32_t cp;
    size_t bytes;
  } cases[] = {{0x0, 1},    {0x7f, 1},    {0x80, 2},     {0x7ff, 2},     {0x800, 3},
               {0xd7ff, 3}, {0xe000, 3},  {0xffff, 3},   {0x10000, 4},   {0x10ffff, 4}};
  for (const Case& c : cases) {
    std::string text;
    appendUtf8(text, c.cp);
    const auto cp = static_cast<uint32_t>(c.cp);
    EXPECT_EQ(text.size(), c.bytes) << std::hex << cp;
    char32_t back = 0;
    EXPECT_EQ(decodeUtf8(text, back), c.bytes) << std::hex << cp;
    EXPECT_EQ(static_cast<uint32_t>(back), cp);
    EXPECT_TRUE(isValidUtf8("a" + text + "b")) << std::hex << cp;
  }
}

TEST(Utf8, IsValidRefusesWhatIsNotWellFormed) {
  const std::string bad[] = {
      "\x80",                  // a continuation byte alone
      "a\xc3",                 // cut short
      "\xc0\xaf",              // overlong
      "\xed\xa0\x80",          // a surrogate
      "\xf4\x90\x80\x80",      // past U+10FFFF
      "ok\xff",                // never in UTF-8
  };
  for (const std::string& s : bad) EXPECT_FALSE(isValidUtf8(s)) << testing::PrintToString(s);
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"));
}

}  // namespace

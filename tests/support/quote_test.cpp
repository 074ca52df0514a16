/*
 * Runs quote over one table of raw byte strings and compares each result with the exact
 * double-quoted text it must give, one named test per row.
 */
#include "support/quote.h"

#include <gtest/gtest.h>

#include <string>

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

struct QuoteCase {
  const char* name;
  // A std::string rather than a const char*, because OtherControlsAndDel starts with a zero byte
  // and needs its explicit length of 4.
  std::string in;
  std::string want;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Quotes) {
  EXPECT_EQ(quote(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    testing::Values(
        QuoteCase{"Empty", "", R"("")"},
        QuoteCase{"PlainWithSpaceAndApostrophe", "it's a pod", R"("it's a pod")"},
        QuoteCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
        QuoteCase{"NamedControls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"OtherControlsAndDel", std::string("\0\x1b\x1f\x7f", 4), R"("\x00\x1b\x1f\x7f")"},
        QuoteCase{"PrintableUtf8Kept", "h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd",
                  "\"h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
        QuoteCase{"C1Control", "\xc2\x85", R"("\u0085")"},
        QuoteCase{"NoBreakSpace", "\xc2\xa0", R"("\u00a0")"},
        QuoteCase{"LineSeparator", "a\xe2\x80\xa8z", R"("a\u2028z")"},
        QuoteCase{"ByteOrderMark", "\xef\xbb\xbf", R"("\ufeff")"},
        QuoteCase{"UnassignedBmp", "\xcd\xb8", R"("\u0378")"},
        QuoteCase{"TagCharacter", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
        QuoteCase{"PrivateUsePlane", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
        QuoteCase{"LoneHighByte", "a\xff", R"("a\xff")"},
        QuoteCase{"StrayContinuation", "\x80z", R"("\x80z")"},
        QuoteCase{"TruncatedThenAscii", "\xe2\x82" "A", R"("\xe2\x82A")"},
        QuoteCase{"TruncatedAtEnd", "\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
        QuoteCase{"Overlong", "\xc0\xaf\xe0\x80\xaf", R"("\xc0\xaf\xe0\x80\xaf")"},
        QuoteCase{"Surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"AboveLastCodePoint", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        QuoteCase{"LastCodePoint", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"}),
    [](const testing::TestParamInfo<QuoteCase>& info) { return std::string(info.param.name); });

}  // namespace

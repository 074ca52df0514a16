/*
 * Pins down the command line's behaviour: the usage text, parseArgs and the integer syntax of
 * parseInt64. The parseArgs tables are split by outcome into accepted, help and rejected lines.
 * Their loops put a program name in front of the row's arguments, parse into fresh Options, and
 * compare the outcome with the exact output text. The usage block defined first is shared by the
 * usage, help and rejection checks.
 */
#include "support/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

// The expected block for a program called "prog", which is why the loops below pass that name as
// the first argument. The defaults shown here, "/config" and 3, are also what the accepted rows
// expect for an option that is not given.
const char kUsage[] =
    "Usage of prog:\n"
    "  -kubeconfig string\n"
    "    \t(optional) absolute path to the kubeconfig file (default \"/config\")\n"
    "  -max-pod-cnt int\n"
    "    \tmax pod count per node (default 3)\n";

TEST(Usage, ShowsProgramNameExactlyAndBothOptionsInNameOrder) {
  EXPECT_EQ(usage("prog"), kUsage);
  // The first 14 characters are "Usage of prog:", so a changed first line of kUsage needs a new
  // count here.
  EXPECT_EQ(usage("./bin/my prog"),
            std::string(kUsage).replace(0, 14, "Usage of ./bin/my prog:"));
}

// Both option values are listed even when the row sets just one, so a row also shows that the
// other option keeps its default.
struct Accepted {
  std::vector<std::string> args;  // after the program name
  std::string kubeconfig;
  int64_t maxPodCnt;
};

TEST(ParseArgs, AcceptedCommandLinesSetTheValues) {
  const std::vector<Accepted> cases = {
      {{}, "/config", 3},
      {{"-kubeconfig", "/a", "-max-pod-cnt", "4"}, "/a", 4},
      {{"--kubeconfig=/b", "--max-pod-cnt=5"}, "/b", 5},
      // The next argument is the value whatever it looks like.
      {{"-kubeconfig", "-max-pod-cnt"}, "-max-pod-cnt", 3},
      {{"-kubeconfig", "--"}, "--", 3},
      {{"-max-pod-cnt", "-7"}, "/config", -7},
      // Empty value and relative path are taken unchanged.
      {{"-kubeconfig="}, "", 3},
      {{"-kubeconfig", ""}, "", 3},
      {{"-kubeconfig=./cfg"}, "./cfg", 3},
      // The name ends at the first "="; the rest is the value.
      {{"-kubeconfig=a=b"}, "a=b", 3},
      // Last value wins.
      {{"-max-pod-cnt=1", "-max-pod-cnt", "2", "--max-pod-cnt=6"}, "/config", 6},
      // Parsing stops at the first operand, a lone dash, or after "--";
      // everything after is ignored without a message.
      {{"x", "-max-pod-cnt=9"}, "/config", 3},
      {{"-max-pod-cnt=1", "x", "-max-pod-cnt=9", "-nope"}, "/config", 1},
      {{"-", "-max-pod-cnt=9"}, "/config", 3},
      {{"", "-max-pod-cnt=9"}, "/config", 3},
      {{"--", "-max-pod-cnt=9"}, "/config", 3},
      {{"-max-pod-cnt=2", "--", "---bad"}, "/config", 2},
      {{"-max-pod-cnt=0"}, "/config", 0},
  };
  for (const Accepted& c : cases) {
    std::vector<std::string> args = {"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A new object per row, so that values parsed for an earlier row cannot pass for defaults.
    Options options;
    ParseResult r = parseArgs(args, options);
    std::string shown;
    // Brackets make empty arguments visible in a failure: "-kubeconfig" followed by an empty text
    // shows as "[-kubeconfig] []".
    for (const auto& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(r.outcome, ParseOutcome::Ok);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(options.kubeconfig, c.kubeconfig);
    EXPECT_EQ(options.maxPodCnt, c.maxPodCnt);
  }
}

// Help is recognised with one or two dashes, and a value attached to it is ignored. In the last
// row "-h" ends the parsing, so the malformed "-max-pod-cnt=bad" after it is not reported.
TEST(ParseArgs, HelpWritesTheUsageBlockAlone) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-h=1"}, {"--help=x"}, {"-help="},
      {"-max-pod-cnt=4", "-h", "-max-pod-cnt=bad"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"prog"};
    args.insert(args.end(), c.begin(), c.end());
    Options options;
    ParseResult r = parseArgs(args, options);
    SCOPED_TRACE(c.front());
    EXPECT_EQ(r.outcome, ParseOutcome::Help);
    EXPECT_EQ(r.output, kUsage);
  }
}

// A command line that must fail, with its message. A syntax error repeats the argument as typed,
// while the other messages name the flag with a single dash: "--nope=1" is reported as "-nope".
struct Rejected {
  std::vector<std::string> args;
  std::string line;  // the failure line, before the usage block
};

// A missing value differs from an empty one: "--max-pod-cnt" at the end needs an argument, while
// "-max-pod-cnt=" has one, the empty text, which then fails as an integer.
TEST(ParseArgs, BadCommandLinesWriteOneLineThenTheUsageBlock) {
  const std::vector<Rejected> cases = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---kubeconfig=/a"}, "bad flag syntax: ---kubeconfig=/a"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Kubeconfig", "/a"}, "flag provided but not defined: -Kubeconfig"},
      {{"-max-pod-cnt=1", "-help-me"}, "flag provided but not defined: -help-me"},
      {{"-kubeconfig"}, "flag needs an argument: -kubeconfig"},
      {{"--max-pod-cnt"}, "flag needs an argument: -max-pod-cnt"},
      {{"-max-pod-cnt="}, "invalid value \"\" for flag -max-pod-cnt: parse error"},
      {{"-max-pod-cnt", "x"}, "invalid value \"x\" for flag -max-pod-cnt: parse error"},
      {{"-max-pod-cnt=08"}, "invalid value \"08\" for flag -max-pod-cnt: parse error"},
      {{"-max-pod-cnt=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-pod-cnt: value out of range"},
      // The value is quoted with escapes.
      {{"-max-pod-cnt=a\"b\\c\t\n"},
       "invalid value \"a\\\"b\\\\c\\t\\n\" for flag -max-pod-cnt: parse error"},
      // The first bad argument decides, even with a later one.
      {{"-nope", "-max-pod-cnt="}, "flag provided but not defined: -nope"},
  };
  for (const Rejected& c : cases) {
    std::vector<std::string> args = {"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Options options;
    ParseResult r = parseArgs(args, options);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(r.outcome, ParseOutcome::Bad);
    // Comparing the whole output also proves that a single message is written before the usage
    // block.
    EXPECT_EQ(r.output, c.line + "\n" + kUsage);
  }
}

struct IntCase {
  std::string text;
  // This is the text parseInt64 returns; parseArgs shows the same wording after "invalid value ...
  // for flag".
  std::string reason;  // "" when accepted
  int64_t value;
};

// The prefix picks the base: "0x" is 16, "0b" is 2, and "0o" or a bare leading 0 is 8, so "010" is
// 8 and "08" fails. An underscore may stand between digits or right after a prefix, as in "0x_1F",
// but not doubled, at the end, or in front of a plain number. The sign counts in the range check:
// 0x8000000000000000 fits just with a minus.
TEST(ParseInt64, IntegerLiterals) {
  const std::vector<IntCase> cases = {
      {"0", "", 0},
      {"-0", "", 0},
      {"+42", "", 42},
      {"-42", "", -42},
      {"0x10", "", 16},
      {"0XfF", "", 255},
      {"010", "", 8},
      {"0o17", "", 15},
      {"0O17", "", 15},
      {"0b101", "", 5},
      {"-0x_1F", "", -31},
      {"1_000", "", 1000},
      {"0_7", "", 7},
      {"0b_1_0", "", 2},
      {"9223372036854775807", "", INT64_MAX},
      {"-9223372036854775808", "", INT64_MIN},
      {"0x7fffffffffffffff", "", INT64_MAX},
      {"-0x8000000000000000", "", INT64_MIN},
      {"9223372036854775808", "value out of range", 0},
      {"-9223372036854775809", "value out of range", 0},
      {"99999999999999999999", "value out of range", 0},
      {"0x8000000000000000", "value out of range", 0},
      {"0xffffffffffffffffff", "value out of range", 0},
      {"0b1000000000000000000000000000000000000000000000000000000000000000",
       "value out of range", 0},
      {"", "parse error", 0},
      {"+", "parse error", 0},
      {"-", "parse error", 0},
      {"+-1", "parse error", 0},
      {"08", "parse error", 0},
      {"0b102", "parse error", 0},
      {"0o8", "parse error", 0},
      {"0x1g", "parse error", 0},
      {"0x", "parse error", 0},
      {"0x_", "parse error", 0},
      {"0x__1", "parse error", 0},
      {"1__0", "parse error", 0},
      {"_1", "parse error", 0},
      {"1_", "parse error", 0},
      {"-_1", "parse error", 0},
      {" 1", "parse error", 0},
      {"1 ", "parse error", 0},
      {"1e3", "parse error", 0},
      {"1.0", "parse error", 0},
      {"a", "parse error", 0},
      // A malformed literal is a parse error even when it is also too long.
      {"99999999999999999999x", "parse error", 0},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE("text [" + c.text + "]");
    // No row expects 12345, so a call that reports success without storing a result is caught.
    // After a failure the variable is not looked at.
    int64_t value = 12345;
    EXPECT_EQ(parseInt64(c.text, value), c.reason);
    if (c.reason.empty()) {
      EXPECT_EQ(value, c.value);
    }
  }
}

}  // namespace

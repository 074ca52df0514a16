// The option parser on arbitrary command lines: the input is split on NUL
// bytes into arguments after a fixed program name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/flags.h"
#include "fuzz_check.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

// A plain sign-and-decimal-digits literal, evaluated independently with a
// wide accumulator: the parser must agree on value and range.
bool plainDecimal(std::string_view text, bool& fits, int64_t& value) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 30 || (digits[0] == '0' && digits.size() > 1)) return false;
  __int128 acc = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    acc = acc * 10 + (c - '0');
  }
  if (negative) acc = -acc;
  fits = acc >= INT64_MIN && acc <= INT64_MAX;
  value = fits ? static_cast<int64_t>(acc) : 0;
  return true;
}

void checkInt(const std::string& text) {
  int64_t value = 0;
  const std::string reason = parseInt64(text, value);
  FUZZ_CHECK(reason.empty() || reason == "parse error" || reason == "value out of range");

  bool fits = false;
  int64_t expected = 0;
  if (plainDecimal(text, fits, expected)) {
    FUZZ_CHECK(reason == (fits ? "" : "value out of range"));
    if (fits) FUZZ_CHECK(value == expected);
  }
  if (!reason.empty()) return;

  // An accepted literal means the same with an explicit plus sign, and its
  // negation is accepted unless the text already had a sign.
  if (text[0] != '+' && text[0] != '-') {
    int64_t plus = 0, minus = 0;
    FUZZ_CHECK(parseInt64("+" + text, plus).empty() && plus == value);
    FUZZ_CHECK(parseInt64("-" + text, minus).empty() && minus == -value);
  }
  // Its decimal rendering reads back as the same number.
  int64_t again = 0;
  FUZZ_CHECK(parseInt64(std::to_string(value), again).empty() && again == value);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"prog"};
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (size == 0) args.pop_back();

  for (size_t i = 1; i < args.size(); ++i) checkInt(args[i]);

  Options options;
  const ParseResult result = parseArgs(args, options);
  const std::string help = usage("prog");
  switch (result.outcome) {
    case ParseOutcome::Ok: {
      FUZZ_CHECK(result.output.empty());
      // Whatever follows a "--" is ignored, so the same values come out.
      std::vector<std::string> longer = args;
      longer.insert(longer.end(), {"--", "-undefined-flag", "-max-pod-cnt=x"});
      Options again;
      const ParseResult more = parseArgs(longer, again);
      FUZZ_CHECK(more.outcome == ParseOutcome::Ok);
      FUZZ_CHECK(again.kubeconfig == options.kubeconfig && again.maxPodCnt == options.maxPodCnt);
      break;
    }
    case ParseOutcome::Help:
      FUZZ_CHECK(result.output == help);
      break;
    case ParseOutcome::Bad: {
      // One failure line, then the usage block.
      FUZZ_CHECK(result.output.size() > help.size());
      FUZZ_CHECK(result.output.compare(result.output.size() - help.size(), help.size(), help) == 0);
      const std::string_view line(result.output.data(), result.output.size() - help.size());
      FUZZ_CHECK(line.back() == '\n');
      FUZZ_CHECK(startsWith(line, "bad flag syntax: ") ||
                 startsWith(line, "flag provided but not defined: -") ||
                 startsWith(line, "flag needs an argument: -") || startsWith(line, "invalid value "));
      break;
    }
  }
  return 0;
}

#include "support/flags.h"

#include <cctype>
#include <limits>

#include "support/decimal.h"
#include "support/quote.h"

namespace rebalancer {

namespace {

const std::string kParseError = "parse error";
const std::string kRangeError = "value out of range";

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return 99;  // never a digit in any base we read
}

// Checks the digits (after any base prefix) before converting, so that a
// malformed literal is a parse error even when it is also very long.
bool validDigits(std::string_view digits, int base, bool afterPrefix) {
  // One underscore may separate an explicit base prefix from the digits.
  if (afterPrefix && !digits.empty() && digits.front() == '_') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return false;
  char previous = '0';
  for (char c : digits) {
    if (c == '_') {
      if (previous == '_') return false;
    } else if (digitValue(c) >= base) {
      return false;
    }
    previous = c;
  }
  return true;
}

struct Option {
  const char* name;
  const char* typeWord;
  const char* help;
};

// In name order, which is also the order the usage block lists them.
const Option kOptions[] = {
    {"kubeconfig", "string", "(optional) absolute path to the kubeconfig file"},
    {"max-pod-cnt", "int", "max pod count per node"},
};

ParseResult fail(const std::string& line, const std::string& usageText) {
  return {ParseOutcome::Bad, line + "\n" + usageText};
}

}  // namespace

std::string parseInt64(const std::string& text, int64_t& value) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kParseError;

  int base = 10;
  bool explicitPrefix = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'b' || p == 'o') {
      base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
      explicitPrefix = true;
      s.remove_prefix(2);
    } else {
      base = 8;  // a bare leading zero; the zero itself is a harmless octal digit
    }
  }
  if (!validDigits(s, base, explicitPrefix)) return kParseError;

  // The literal's own syntax is done: the sign and the digits, without the
  // underscores, go to the one integer reader.
  std::string digits(negative ? "-" : "");
  for (char c : s) {
    if (c != '_') digits += c;
  }
  const Decimal number = parseDecimal(digits, std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<int64_t>::max(), Sign::Allowed, base);
  if (number.error == DecimalError::Range) return kRangeError;
  if (!number) return kParseError;
  value = number.value;
  return "";
}

std::string usage(const std::string& programName) {
  const Options defaults;
  std::string out = "Usage of " + programName + ":\n";
  for (const Option& o : kOptions) {
    out += std::string("  -") + o.name + " " + o.typeWord + "\n";
    out += std::string("    \t") + o.help;
    if (std::string(o.name) == "kubeconfig") {
      out += " (default " + quote(defaults.kubeconfig) + ")\n";
    } else {
      out += " (default " + std::to_string(defaults.maxPodCnt) + ")\n";
    }
  }
  return out;
}

ParseResult parseFlags(const std::vector<std::string>& args, const std::vector<FlagSpec>& flags,
                       const std::string& usageText) {
  size_t i = 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first operand (or a lone "-")
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    ++i;
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg, usageText);
    }

    // The name ends at the first "=" after its first character.
    bool hasValue = false;
    std::string value;
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    const FlagSpec* flag = nullptr;
    for (const FlagSpec& f : flags) {
      if (f.name == name) flag = &f;
    }
    if (flag == nullptr) {
      if (name == "h" || name == "help") return {ParseOutcome::Help, usageText};
      return fail("flag provided but not defined: -" + name, usageText);
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name, usageText);
      value = args[i++];  // taken as the value whatever it looks like
    }
    if (std::string reason = flag->set(value); !reason.empty()) {
      return fail("invalid value " + quote(value) + " for flag -" + name + ": " + reason, usageText);
    }
  }
  return {ParseOutcome::Ok, "", i};
}

ParseResult parseArgs(const std::vector<std::string>& args, Options& options) {
  const std::string programName = args.empty() ? std::string() : args[0];
  const std::vector<FlagSpec> flags = {
      {"kubeconfig",
       [&options](const std::string& value) {
         options.kubeconfig = value;
         return std::string();
       }},
      {"max-pod-cnt", [&options](const std::string& value) { return parseInt64(value, options.maxPodCnt); }},
  };
  return parseFlags(args, flags, usage(programName));
}

}  // namespace rebalancer

// The controller's command line (two options), and the one-or-two-dash rules
// it is parsed with (parseFlags), which the preview plugin's shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rebalancer {

struct Options {
  std::string kubeconfig = "/config";
  int64_t maxPodCnt = 3;
};

enum class ParseOutcome { Ok, Help, Bad };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  // What to write to standard error: empty for Ok; the usage block for Help;
  // the failure line followed by the usage block for Bad.
  std::string output;
  // Ok: the index in args of the first operand (args.size() when none).
  size_t operands = 0;
};

// args[0] is the program's invocation name exactly as typed.
ParseResult parseArgs(const std::vector<std::string>& args, Options& options);

// One option of a command line, for parseFlags.
struct FlagSpec {
  std::string name;  // without dashes
  // Takes the value; returns "" when taken, otherwise why not ("parse error"...).
  std::function<std::string(const std::string& value)> set;
};

// The rules of parseArgs for any set of options: one or two dashes, the
// value after "=" or as the next argument, "--" or the first operand ends
// them, -h and -help ask for help unless an option has that name. usageText
// is what Help gives, and what follows the failure line of Bad.
ParseResult parseFlags(const std::vector<std::string>& args, const std::vector<FlagSpec>& flags,
                       const std::string& usageText);

// The five-line usage block.
std::string usage(const std::string& programName);

// Parses an integer literal: optional sign; decimal, 0x, 0b, 0o or leading-0
// octal; single underscores between digits and after a base prefix.
// Returns "" on success, otherwise "parse error" or "value out of range".
std::string parseInt64(const std::string& text, int64_t& value);

}  // namespace rebalancer

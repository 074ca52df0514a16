// The command line: two options, parsed with the usual one-or-two-dash rules.
#pragma once

#include <cstdint>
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
};

// args[0] is the program's invocation name exactly as typed.
ParseResult parseArgs(const std::vector<std::string>& args, Options& options);

// The five-line usage block.
std::string usage(const std::string& programName);

// Parses an integer literal: optional sign; decimal, 0x, 0b, 0o or leading-0
// octal; single underscores between digits and after a base prefix.
// Returns "" on success, otherwise "parse error" or "value out of range".
std::string parseInt64(const std::string& text, int64_t& value);

}  // namespace rebalancer

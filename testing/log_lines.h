// The program's own log lines in a child's standard error, as
// "level: message" with the message unquoted; the client's diagnostic lines
// are left out. (Parsed by hand: std::regex trips a false warning of g++ 12
// under the sanitizers.)
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

inline std::vector<std::string> programLogLines(const std::string& stderrText) {
  std::vector<std::string> out;
  std::istringstream in(stderrText);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("time=\"", 0) != 0) continue;
    size_t lv = line.find("\" level=");
    if (lv == std::string::npos) continue;
    size_t levelStart = lv + 8;
    size_t levelEnd = line.find(' ', levelStart);
    std::string level = line.substr(levelStart, levelEnd == std::string::npos ? std::string::npos : levelEnd - levelStart);
    if (levelEnd == std::string::npos || line.compare(levelEnd, 6, " msg=\"") != 0) {
      out.push_back(level + ": ");
      continue;
    }
    // The message as written, escapes kept, up to its closing quote.
    std::string msg;
    for (size_t i = levelEnd + 6; i < line.size() && line[i] != '"'; ++i) {
      msg += line[i];
      if (line[i] == '\\' && i + 1 < line.size()) msg += line[++i];
    }
    out.push_back(level + ": " + msg);
  }
  return out;
}

}  // namespace testing_support

// DiagCapture: sends the diagnostic channel to a memory file for the life of
// the object and reads its lines back.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/diag.h"
#include "testing/memory_file.h"
#include "testing/wait_until.h"

namespace testing_support {

namespace diag = rebalancer::diag;

class DiagCapture {
 public:
  DiagCapture() { diag::redirectForTest(file_.fd()); }
  ~DiagCapture() { diag::redirectForTest(-1); }
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  // Everything written so far, as written.
  std::string text() const { return file_.contents(); }

  // Forgets what was written so far.
  void clear() { file_.clear(); }

  // Whole lines as written.
  std::vector<std::string> rawLines() const {
    std::string all = text();
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }

  // Each line as "<severity letter> <message>".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& line : rawLines()) {
      size_t msg = line.find("] ");
      if (line.empty() || msg == std::string::npos) continue;
      out.push_back(line.substr(0, 1) + " " + line.substr(msg + 2));
    }
    return out;
  }

  // How often `needle` occurs in the text (it may span a line's header).
  int occurrences(const std::string& needle) const {
    std::string all = text();
    int n = 0;
    for (size_t pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
    return n;
  }

  // How many lines() contain `part`.
  size_t countContaining(const std::string& part) const {
    size_t n = 0;
    for (const std::string& line : lines()) n += line.find(part) != std::string::npos;
    return n;
  }

  bool waitForContaining(const std::string& part, size_t count = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return waitUntil([&] { return countContaining(part) >= count; }, timeout, std::chrono::milliseconds(1));
  }

 private:
  MemoryFile file_;
};

}  // namespace testing_support

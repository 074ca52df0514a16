// DiagCapture: sends the diagnostic channel to a memory file for the life of
// the object and reads its lines back.
#pragma once

#include <chrono>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/diag.h"
#include "testing/memory_file.h"

class DiagCapture {
 public:
  DiagCapture() { diag::redirectForTest(file_.fd()); }
  ~DiagCapture() {
    diag::redirectForTest(-1);
  }

  // Whole lines as written.
  std::vector<std::string> rawLines() const {
    std::string all = file_.contents();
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

  size_t countContaining(const std::string& part) const {
    size_t n = 0;
    for (const std::string& line : lines()) n += line.find(part) != std::string::npos;
    return n;
  }

  bool waitForContaining(const std::string& part, size_t count = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (countContaining(part) < count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  testing_support::MemoryFile file_;
};

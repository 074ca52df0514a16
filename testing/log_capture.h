// LogCapture: sends the program's log lines to a memory file for the life of
// the object and reads them back as "level: message" entries.
#pragma once

#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "support/log.h"
#include "testing/memory_file.h"

namespace testing_support {

namespace logger = rebalancer::logger;

class LogCapture {
 public:
  LogCapture() { logger::resetForTest(file_.fd()); }
  ~LogCapture() {
    logger::resetForTest(2);
  }

  std::string raw() const {
    std::string out = file_.contents();
    return out;
  }

  // Each line as "level: msg", with the msg value unquoted.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = raw();
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      pos = end + 1;
      size_t lv = line.find(" level=");
      size_t msg = line.find(" msg=");
      if (lv == std::string::npos) continue;
      std::string level = line.substr(lv + 7, (msg == std::string::npos ? line.size() : msg) - lv - 7);
      std::string text;
      if (msg != std::string::npos) text = unquote(line.substr(msg + 5));
      out.push_back(level + ": " + text);
    }
    return out;
  }

 private:
  static std::string unquote(const std::string& v) {
    if (v.size() < 2 || v.front() != '"') return v;
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  testing_support::MemoryFile file_;
};

}  // namespace testing_support

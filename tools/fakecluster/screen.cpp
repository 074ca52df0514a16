#include "screen.h"

#include <cstdio>
#include <mutex>

namespace fakecluster {
namespace {
std::mutex screenMu;
}  // namespace

void say(const std::string& text) {
  std::lock_guard lock(screenMu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void sayAll(const std::vector<std::string>& lines) {
  for (const auto& l : lines) say(l);
}

}  // namespace fakecluster

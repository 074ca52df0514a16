/*
 * Prints whole lines under one lock shared by the process, and queues lines from several threads
 * until take() collects them. push() and poke() set a flag under the queue's lock, which take()
 * waits for and clears, so a wake-up that comes before the wait is not lost.
 */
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
  // Locks per line, so another thread's line may come in between.
  for (const auto& l : lines) say(l);
}

void LineQueue::push(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (lines_.size() < limit_) {
      lines_.push_back(std::move(line));
    } else {
      ++dropped_;
    }
    poked_ = true;
  }
  cv_.notify_all();
}

void LineQueue::poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> LineQueue::take(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return poked_; });
  poked_ = false;
  std::vector<std::string> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  // The note is added after the limit was applied, so it always gets through.
  if (dropped_ > 0) out.push_back("(" + std::to_string(dropped_) + " lines dropped)");
  dropped_ = 0;
  return out;
}

}  // namespace fakecluster

// Lines for people on standard output: say() writes each whole and flushed at
// once, so that lines from several threads never mix and a pipe shows them
// as they come; a LineQueue gathers them from several threads for one to show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace fakecluster {

void say(const std::string& text);  // adds the newline
void sayAll(const std::vector<std::string>& lines);

// Bounded: past the limit new lines are dropped and counted.
class LineQueue {
 public:
  explicit LineQueue(size_t limit = 10000) : limit_(limit) {}

  void push(std::string line);
  // Marks the wake-up without a line, e.g. when the state a waiter checks changed.
  void poke();
  // Waits until something was pushed or poked, or until `until`; returns the
  // lines queued so far (and a note of any dropped ones).
  std::vector<std::string> take(std::chrono::steady_clock::time_point until);

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  size_t dropped_ = 0;
  bool poked_ = false;
};

}  // namespace fakecluster

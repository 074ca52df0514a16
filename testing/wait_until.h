// waitUntil: the one bounded poll for a condition another thread or process
// makes true, for tests and tools that have nothing better to wait on.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Checks `done` every `period` until it holds or `timeout` has passed, and
// once more at the end; true when it held.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds period = std::chrono::milliseconds(20)) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(period))
    if (done()) return true;
  return done();
}

}  // namespace testing_support

// A heartbeat storm: a steady stream of MODIFIED node events, as thousands of
// kubelets posting status produce. Each event touches a node picked at random
// (its heartbeat and resource version change, its Ready state does not).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_api_server.h"

namespace fake {

class HeartbeatStorm {
 public:
  // perSecond events spread evenly over time among `nodes`.
  HeartbeatStorm(FakeApiServer& server, std::vector<std::string> nodes, double perSecond, uint64_t seed = 1);
  ~HeartbeatStorm();  // stops
  HeartbeatStorm(const HeartbeatStorm&) = delete;
  HeartbeatStorm& operator=(const HeartbeatStorm&) = delete;

  void start();
  void stop();
  uint64_t events() const { return events_.load(); }

 private:
  void run();

  FakeApiServer& server_;
  std::vector<std::string> nodes_;
  double perSecond_;
  uint64_t seed_;
  std::atomic<uint64_t> events_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace fake

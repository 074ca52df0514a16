/*
 * Runs one worker thread that touches randomly picked nodes at a steady rate until stopped.
 * Starting does nothing while a worker exists; stopping raises a flag under the mutex, wakes the
 * worker and joins it, after which it can be started again. Touches run without the mutex, so a
 * stop can raise its flag meanwhile.
 */
#include "testing/fake_api_storm.h"

#include <random>

namespace fake {

HeartbeatStorm::HeartbeatStorm(FakeApiServer& server, std::vector<std::string> nodes, double perSecond,
                               uint64_t seed)
    : server_(server), nodes_(std::move(nodes)), perSecond_(perSecond), seed_(seed) {}

HeartbeatStorm::~HeartbeatStorm() { stop(); }

void HeartbeatStorm::start() {
  // With no nodes, size() - 1 in run would wrap around, and a zero rate would divide by zero.
  if (thread_.joinable() || nodes_.empty() || perSecond_ <= 0) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void HeartbeatStorm::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HeartbeatStorm::run() {
  using Clock = std::chrono::steady_clock;
  std::mt19937_64 rng(seed_);
  std::uniform_int_distribution<size_t> pick(0, nodes_.size() - 1);
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond_));
  auto next = Clock::now();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    server_.touchNode(nodes_[pick(rng)]);
    events_.fetch_add(1);
    lock.lock();
    // A fixed schedule, not a fixed pause: the rate holds however long a touch takes.
    next += period;
    // At 100 per second the period is 10 ms: a lag of 300 ms is made up with touches back to back,
    // one of over a second is dropped.
    if (Clock::now() - next > std::chrono::seconds(1)) next = Clock::now();  // fell behind: do not burst
    cv_.wait_until(lock, next, [this] { return stopping_; });
  }
}

}  // namespace fake

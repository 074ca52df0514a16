// DeliveryQueue: the first-in, first-out buffer between the node watch's
// processing thread, which must never wait for the handler, and its delivery
// thread, which calls the handler one notification at a time.
//
// It holds at most `bound` notifications; one that arrives while it is full
// is dropped and counted. Nothing is lost by that for this program: every
// pass reads the whole cluster afresh and ignores the notification's objects,
// and every notification still queued runs a pass that starts after the
// dropped change happened, so that pass sees it. Dropping the newest keeps
// the order of what is kept, and a full buffer caps both the memory and the
// time until a change is acted on (the pass in progress plus `bound` more).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>

#include "kube/watch/node_change.h"
#include "support/mutex.h"

namespace rebalancer::kube {

// Thread-safe.
class DeliveryQueue {
 public:
  explicit DeliveryQueue(size_t bound);

  // Never waits. Returns false when the notification was dropped (full or closed).
  bool push(NodeNotification notification) EXCLUDES(mu_);

  // Waits for the oldest notification; nullopt once closed.
  std::optional<NodeNotification> pop() EXCLUDES(mu_);

  // Wakes pop() for good; queued notifications are discarded.
  void close() EXCLUDES(mu_);

  size_t bound() const { return bound_; }
  // Notifications dropped because the buffer was full, since construction.
  uint64_t dropped() const EXCLUDES(mu_);

 private:
  const size_t bound_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<NodeNotification> items_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace rebalancer::kube

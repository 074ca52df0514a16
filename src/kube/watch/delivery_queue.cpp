/*
 * Passes notifications between threads through a bounded deque under one mutex. A full buffer
 * turns the newcomer away instead of blocking the producer, while the consumer sleeps until there
 * is an item or the queue closes.
 */
#include "kube/watch/delivery_queue.h"

#include <algorithm>

namespace rebalancer::kube {

// With a bound of 0, every push would be dropped.
DeliveryQueue::DeliveryQueue(size_t bound) : bound_(std::max<size_t>(bound, 1)) {}

bool DeliveryQueue::push(NodeNotification notification) {
  MutexLock g(mu_);
  if (closed_) return false;
  if (items_.size() >= bound_) {
    ++dropped_;
    return false;
  }
  items_.push_back(std::move(notification));
  cv_.notify_one();
  return true;
}

std::optional<NodeNotification> DeliveryQueue::pop() {
  MutexLock g(mu_);
  while (!closed_ && items_.empty()) mu_.wait(cv_);
  if (closed_) return std::nullopt;
  NodeNotification n = std::move(items_.front());
  items_.pop_front();
  return n;
}

void DeliveryQueue::close() {
  MutexLock g(mu_);
  closed_ = true;
  items_.clear();
  cv_.notify_all();
}

uint64_t DeliveryQueue::dropped() const {
  MutexLock g(mu_);
  return dropped_;
}

}  // namespace rebalancer::kube

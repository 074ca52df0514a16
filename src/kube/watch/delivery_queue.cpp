#include "kube/watch/delivery_queue.h"

#include <algorithm>

namespace rebalancer::kube {

DeliveryQueue::DeliveryQueue(size_t bound) : bound_(std::max<size_t>(bound, 1)) {}

bool DeliveryQueue::push(NodeNotification notification) {
  std::lock_guard<std::mutex> g(mu_);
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
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (closed_) return std::nullopt;
  NodeNotification n = std::move(items_.front());
  items_.pop_front();
  return n;
}

void DeliveryQueue::close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  items_.clear();
  cv_.notify_all();
}

size_t DeliveryQueue::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size();
}

uint64_t DeliveryQueue::dropped() const {
  std::lock_guard<std::mutex> g(mu_);
  return dropped_;
}

}  // namespace rebalancer::kube

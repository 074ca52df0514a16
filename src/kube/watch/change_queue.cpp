/*
 * Holds each node's pending changes in a map, and beside it a queue of names that fixes the order
 * in which nodes leave. Single changes and whole lists enter through the same locked helper, and
 * pop() takes out one name with its whole batch. One mutex covers the map, the queue, the flags
 * and reads of the cache, so a list is compared with a state that cannot shift meanwhile.
 */
#include "kube/watch/change_queue.h"

#include <unordered_set>

namespace rebalancer::kube {

ChangeQueue::ChangeQueue(Clock& clock, const NodeCache& cache) : clock_(clock), cache_(cache) {}

void ChangeQueue::add(NodeChange change) {
  MutexLock g(mu_);
  if (closed_) return;
  addLocked(std::move(change));
  cv_.notify_all();
}

void ChangeQueue::addLocked(NodeChange change) {
  // A name joins order_ only when its map entry is new, so both hold the same names, each once.
  // pop() relies on this when it uses the result of find() unchecked.
  auto [it, fresh] = pending_.try_emplace(change.node.name);
  if (fresh) order_.push_back(change.node.name);
  it->second.push_back(std::move(change));
}

void ChangeQueue::replace(const std::vector<NodeMeta>& nodes) {
  MutexLock g(mu_);
  if (closed_) return;
  std::unordered_set<std::string> listed;
  listed.reserve(nodes.size());
  for (const NodeMeta& node : nodes) {
    listed.insert(node.name);
    addLocked({NodeChange::Kind::Change, node});
  }

  // A node is known if the cache holds it, or will once its pending changes
  // are applied. Known nodes missing from the list are gone.
  std::vector<NodeChange> removals;
  cache_.forEach([&](const NodeMeta& cached) REQUIRES(mu_) {
    // Nodes with pending changes are left to the loop below, because their last pending change,
    // not the cache, tells whether they will exist.
    if (listed.count(cached.name) || pending_.count(cached.name)) return;
    removals.push_back({NodeChange::Kind::Removal, cached});
  });
  for (const std::string& name : order_) {
    if (listed.count(name)) continue;
    const NodeChange& last = pending_.at(name).back();
    // For a node whose pending changes are Change, then Removal, the removal is already on its way
    // and is not queued twice.
    if (last.kind == NodeChange::Kind::Removal) continue;
    removals.push_back({NodeChange::Kind::Removal, last.node});
  }
  // Added only now, since addLocked() may append to order_, which would invalidate the iterators
  // of the loop above.
  for (NodeChange& removal : removals) addLocked(std::move(removal));

  listed_ = true;
  cv_.notify_all();
}

ChangeQueue::PopResult ChangeQueue::pop(const Apply& apply,
                                    std::optional<Clock::TimePoint> deadline) {
  MutexLock g(mu_);
  while (!closed_ && order_.empty() && !listed_) {
    if (!deadline) {
      mu_.wait(cv_);
      continue;
    }
    // On a timeout the code below still runs and returns a result with all three flags false.
    if (clock_.now() >= *deadline) break;
    mu_.withUniqueLock(
        [&](std::unique_lock<std::mutex>& lock) { clock_.waitUntil(cv_, lock, *deadline); });
  }

  PopResult result;
  if (closed_) {
    result.closed = true;
    return result;
  }
  result.listed = listed_;
  listed_ = false;
  if (order_.empty()) return result;

  std::string name = std::move(order_.front());
  order_.pop_front();
  auto it = pending_.find(name);
  std::vector<NodeChange> changes = std::move(it->second);
  pending_.erase(it);
  // The entry is erased and the changes applied under one hold of the lock, so forEachIdle()
  // cannot see the node as idle before its changes are applied.
  apply(changes);
  result.popped = true;
  return result;
}

void ChangeQueue::forEachIdle(const std::function<void(const NodeMeta&)>& fn) {
  MutexLock g(mu_);
  cache_.forEach([&](const NodeMeta& node) REQUIRES(mu_) {
    if (!pending_.count(node.name)) fn(node);
  });
}

void ChangeQueue::close() {
  MutexLock g(mu_);
  closed_ = true;
  order_.clear();
  pending_.clear();
  cv_.notify_all();
}

}  // namespace rebalancer::kube

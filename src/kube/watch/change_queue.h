// ChangeQueue: the changes waiting between the reflector thread and the
// processing thread. Changes are kept per node, oldest first; nodes leave in
// the order of their oldest pending change, each with all its pending changes
// at once, so one node's changes are applied (and delivered) back to back.
//
// It reads the node cache to turn a list into removals and to find the idle
// nodes of a resync; the processing thread writes the cache only inside
// pop()'s callback. Both happen under this queue's lock, so the cache and the
// pending changes are always seen together.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kube/watch/node_cache.h"
#include "support/clock.h"

namespace rebalancer::kube {

// Thread-safe. The clock and the cache must outlive it.
class ChangeQueue {
 public:
  ChangeQueue(Clock& clock, const NodeCache& cache);

  // A change from a watch event.
  void add(NodeChange change);

  // A complete list: every listed node becomes a change, and every node that
  // is cached (or about to be, by a pending change) but not listed a removal.
  void replace(const std::vector<NodeMeta>& nodes);

  struct PopResult {
    bool closed = false;  // close() was called; nothing was popped
    bool listed = false;  // replace() ran since the previous pop()
    bool popped = false;  // the callback ran
  };
  using Apply = std::function<void(std::vector<NodeChange>& changes)>;

  // Waits until a node has pending changes, a list arrives, close() is
  // called or the clock reaches `deadline` (when given). If a node has
  // pending changes, takes them all and passes them to `apply` under the lock;
  // `apply` must not call back into this queue.
  PopResult pop(const Apply& apply, std::optional<Clock::TimePoint> deadline);

  // Calls fn, under the lock, for every cached node with no change pending.
  void forEachIdle(const std::function<void(const NodeMeta&)>& fn);

  // Wakes pop() for good; later changes are ignored.
  void close();

  size_t pendingNodes() const;

 private:
  void addLocked(NodeChange change);

  Clock& clock_;
  const NodeCache& cache_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> order_;  // nodes with pending changes, oldest first
  std::unordered_map<std::string, std::vector<NodeChange>> pending_;
  bool listed_ = false;
  bool closed_ = false;
};

}  // namespace rebalancer::kube

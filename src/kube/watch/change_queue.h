// ChangeQueue: the changes waiting between the reflector thread and the
// processing thread. Changes are kept per node, oldest first; nodes leave in
// the order of their oldest pending change, each with all its pending changes
// at once, so one node's changes are applied (and delivered) back to back.
//
// It reads the node cache to turn a list into removals and to find the idle
// nodes of a resync; the cache's owner writes it only inside pop()'s
// callback. Both happen under this queue's lock (mutex()), so the cache and
// the pending changes are always seen together. The owner marks its cache
// GUARDED_BY(queue.mutex()), and the callback REQUIRES(queue.mutex()), so
// the compiler checks that it touches the cache nowhere else.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kube/watch/node_cache.h"
#include "support/clock.h"
#include "support/mutex.h"

namespace rebalancer::kube {

// Thread-safe. The clock and the cache must outlive it.
class ChangeQueue {
 public:
  ChangeQueue(Clock& clock, const NodeCache& cache);

  // The lock of the queue, which also guards the cache handed to it.
  Mutex& mutex() RETURN_CAPABILITY(mu_) { return mu_; }

  // A change from a watch event.
  void add(NodeChange change) EXCLUDES(mu_);

  // A complete list: every listed node becomes a change, and every node that
  // is cached (or about to be, by a pending change) but not listed a removal.
  void replace(const std::vector<NodeMeta>& nodes) EXCLUDES(mu_);

  struct PopResult {
    bool closed = false;  // close() was called; nothing was popped
    bool listed = false;  // replace() ran since the previous pop()
    bool popped = false;  // the callback ran
  };
  using Apply = std::function<void(std::vector<NodeChange>& changes)>;

  // Waits until a node has pending changes, a list arrives, close() is
  // called or the clock reaches `deadline` (when given). If a node has
  // pending changes, takes them all and passes them to `apply` under the lock
  // (a lambda says so with REQUIRES(queue.mutex())); `apply` must not call
  // back into this queue.
  PopResult pop(const Apply& apply, std::optional<Clock::TimePoint> deadline) EXCLUDES(mu_);

  // Calls fn, under the lock, for every cached node with no change pending.
  void forEachIdle(const std::function<void(const NodeMeta&)>& fn) EXCLUDES(mu_);

  // Wakes pop() for good; later changes are ignored.
  void close() EXCLUDES(mu_);

 private:
  void addLocked(NodeChange change) REQUIRES(mu_);

  Clock& clock_;
  Mutex mu_;
  const NodeCache& cache_ GUARDED_BY(mu_);
  std::condition_variable cv_;
  std::deque<std::string> order_ GUARDED_BY(mu_);  // nodes with pending changes, oldest first
  std::unordered_map<std::string, std::vector<NodeChange>> pending_ GUARDED_BY(mu_);
  bool listed_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace rebalancer::kube

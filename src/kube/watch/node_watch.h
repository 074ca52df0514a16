// NodeWatch: a cached watch of all Nodes. A reflector thread lists and
// watches through a NodeSource; a processing thread applies the changes to a
// cache keyed by node name, runs the periodic resync and queues
// notifications; a delivery thread calls the handler one at a time, in order.
//
// The source and the clock must outlive it (the destructor joins the threads
// that use them). start() and stop() from one owning thread; the handler
// runs on the delivery thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "kube/api/api_types.h"
#include "kube/api/cluster_api.h"
#include "kube/watch/backoff.h"
#include "support/clock.h"

namespace rebalancer::kube {

struct NodeHandler {
  std::function<void(const NodeMeta&)> onAdd;                          // may be empty
  std::function<void(const NodeMeta& old, const NodeMeta& cur)> onUpdate;
  std::function<void(const NodeMeta&)> onDelete;                       // may be empty
};

// Every cached node is delivered again as an update this often, so a pass
// runs even when no node changes.
inline constexpr std::chrono::seconds kResyncPeriod{30};

// Knobs with production defaults; tests shrink or pin them.
struct NodeWatchTuning {
  // Notifications waiting for the handler, at most (see DeliveryQueue for
  // why dropping beyond it loses nothing). 1024 is the room such a buffer
  // would start with: until it would have had to grow, nothing differs; a
  // resync of a cluster of up to that many nodes still runs a pass per node,
  // while the memory, and the time until a change is acted on, stay bounded.
  size_t deliveryBound = 1024;
  // Jitter of backoff delays and watch timeouts; empty: the system's.
  UnitRandom random;
};

class NodeWatch {
 public:
  NodeWatch(NodeSource& source, NodeHandler handler,
            std::chrono::nanoseconds resyncPeriod = kResyncPeriod,
            Clock& clock = Clock::real(), NodeWatchTuning tuning = NodeWatchTuning());
  ~NodeWatch();  // stops and joins the threads

  NodeWatch(const NodeWatch&) = delete;
  NodeWatch& operator=(const NodeWatch&) = delete;

  // Starts the threads and returns at once.
  void start();
  // Signals the threads to stop and joins them (the program itself never stops).
  // Must not be called from the handler.
  void stop();

  // The name that identifies this watch in diagnostic lines.
  static constexpr const char* kName = "nodewatch";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rebalancer::kube

/*
 * Runs a pipeline of three threads joined by two queues: node changes go into the change queue,
 * become notifications as they are applied to the cache, and wait in the delivery queue for the
 * handler. The processing loop also owns the resync timer and the accounting of dropped
 * notifications, so one timed wait serves all of them. Closing the queues is what ends the
 * processing and delivery loops. The lifecycle lock and its two flags make the life one-way: one
 * start, one stop, no restart.
 */
#include "kube/watch/node_watch.h"

#include <optional>
#include <thread>

#include "kube/watch/change_queue.h"
#include "kube/watch/delivery_queue.h"
#include "kube/watch/drop_report.h"
#include "kube/watch/node_cache.h"
#include "kube/watch/reflector.h"
#include "support/mutex.h"
#include "support/panic_report.h"

namespace rebalancer::kube {

struct NodeWatch::Impl {
  Impl(NodeSource& source, NodeHandler handler, Clock::Duration resyncPeriod, Clock& clock,
       NodeWatchTuning tuning)
      : handler(std::move(handler)),
        resyncPeriod(resyncPeriod),
        clock(clock),
        changeQueue(clock, cache),
        delivery(tuning.deliveryBound),
        reflector(source, changeQueue, clock, std::move(tuning.random), kName),
        drops(kName, delivery.bound()) {}

  void process();
  void deliverLoop();
  void queue(NodeNotification n);

  NodeHandler handler;
  const Clock::Duration resyncPeriod;
  Clock& clock;
  // Declared before changeQueue, which is constructed with it; likewise changeQueue comes before
  // reflector, and delivery before drops, whose initializer reads its bound.
  NodeCache cache GUARDED_BY(changeQueue.mutex());
  ChangeQueue changeQueue;
  DeliveryQueue delivery;
  Reflector reflector;

  DropReport drops;  // processing thread only

  Mutex lifecycle;
  bool started GUARDED_BY(lifecycle) = false;
  bool stopped GUARDED_BY(lifecycle) = false;
  std::thread reflectorThread GUARDED_BY(lifecycle);
  std::thread processThread GUARDED_BY(lifecycle);
  std::thread deliveryThread GUARDED_BY(lifecycle);
};

void NodeWatch::Impl::process() {
  std::optional<Clock::TimePoint> resyncAt;
  for (;;) {
    // Wake for the resync, and for a summary of drops once it is due.
    std::optional<Clock::TimePoint> wakeAt = resyncAt;
    if (std::optional<Clock::TimePoint> reportAt = drops.summaryDue(delivery.dropped())) {
      if (!wakeAt || *reportAt < *wakeAt) wakeAt = reportAt;
    }
    // The callback runs under the change queue's lock, so notifications enter the delivery queue
    // in the order the cache took the changes.
    ChangeQueue::PopResult r = changeQueue.pop(
        [&](std::vector<NodeChange>& changes) REQUIRES(changeQueue.mutex()) {
          for (const NodeChange& change : changes) queue(cache.apply(change));
        },
        wakeAt);
    if (r.closed) return;
    Clock::TimePoint now = clock.now();
    // Each list starts the resync period afresh; none runs before the first.
    if (r.listed && resyncPeriod > Clock::Duration::zero()) resyncAt = now + resyncPeriod;
    // With a 30 s period, a list at second 100 sets 130; a wake at 131 resyncs and sets 161, so
    // lateness is not made up. A period of zero or less leaves resyncAt empty.
    if (resyncAt && now >= *resyncAt) {
      changeQueue.forEachIdle([&](const NodeMeta& node) {
        queue({NodeNotification::Kind::Update, node, node});
      });
      resyncAt = now + resyncPeriod;
    }
    // Read after the resync, so that notifications it dropped count in this pass.
    drops.update(delivery.dropped(), now);
  }
}

void NodeWatch::Impl::queue(NodeNotification n) {
  // A notification with no action to meet would only take room in the buffer.
  switch (n.kind) {
    case NodeNotification::Kind::Add:
      if (!handler.onAdd) return;
      break;
    case NodeNotification::Kind::Update:
      if (!handler.onUpdate) return;
      break;
    case NodeNotification::Kind::Delete:
      if (!handler.onDelete) return;
      break;
  }
  delivery.push(std::move(n));
}

// An empty pop ends the loop. The actions need no check here, since queue() lets through no
// notification whose action is empty.
void NodeWatch::Impl::deliverLoop() {
  while (std::optional<NodeNotification> n = delivery.pop()) {
    try {
      switch (n->kind) {
        case NodeNotification::Kind::Add:
          handler.onAdd(n->cur);
          break;
        case NodeNotification::Kind::Update:
          handler.onUpdate(n->old, n->cur);
          break;
        case NodeNotification::Kind::Delete:
          handler.onDelete(n->cur);
          break;
      }
    } catch (...) {
      // An exception leaving a thread's function would call std::terminate.
      reportPanicAndExit();
    }
  }
}

NodeWatch::NodeWatch(NodeSource& source, NodeHandler handler, std::chrono::nanoseconds resyncPeriod,
                     Clock& clock, NodeWatchTuning tuning)
    : impl_(std::make_unique<Impl>(source, std::move(handler), resyncPeriod, clock,
                                   std::move(tuning))) {}

NodeWatch::~NodeWatch() { stop(); }

void NodeWatch::start() {
  MutexLock g(impl_->lifecycle);
  // A second start would assign over joinable threads, which terminates the process.
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  Impl* impl = impl_.get();
  impl_->deliveryThread = std::thread([impl] { impl->deliverLoop(); });
  impl_->processThread = std::thread([impl] { impl->process(); });
  impl_->reflectorThread = std::thread([impl] { impl->reflector.run(); });
}

void NodeWatch::stop() {
  MutexLock g(impl_->lifecycle);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // All three are signalled before the first join, as a thread still blocked on its queue would
  // never finish.
  impl_->reflector.stop();
  impl_->changeQueue.close();
  impl_->delivery.close();
  for (std::thread* t : {&impl_->reflectorThread, &impl_->processThread, &impl_->deliveryThread}) {
    // Not joinable when start() never ran.
    if (!t->joinable()) continue;
    // Reached from one of our own threads (a handler ending the process the
    // ordinary way runs this destructor): that thread cannot wait for itself.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

}  // namespace rebalancer::kube

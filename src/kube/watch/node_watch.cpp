#include "kube/watch/node_watch.h"

#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <thread>

#include "kube/watch/change_queue.h"
#include "kube/watch/delivery_queue.h"
#include "kube/watch/node_cache.h"
#include "kube/watch/reflector.h"
#include "support/diag.h"
#include "support/panic_report.h"

namespace rebalancer::kube {

namespace {

// Dropped notifications are reported at most this often, so that a handler
// that stays behind for hours does not flood the diagnostic channel.
constexpr auto kDropReportInterval = std::chrono::seconds(10);

}  // namespace

struct NodeWatch::Impl {
  Impl(NodeSource& source, NodeHandler handler, Clock::Duration resyncPeriod, Clock& clock,
       NodeWatchTuning tuning)
      : handler(std::move(handler)),
        resyncPeriod(resyncPeriod),
        clock(clock),
        changeQueue(clock, cache),
        delivery(tuning.deliveryBound),
        reflector(source, changeQueue, clock, std::move(tuning.random), kName) {}

  void process();
  void deliverLoop();
  void queue(NodeNotification n);
  void reportDrops();

  NodeHandler handler;
  const Clock::Duration resyncPeriod;
  Clock& clock;
  NodeCache cache;  // guarded by changeQueue's lock
  ChangeQueue changeQueue;
  DeliveryQueue delivery;
  Reflector reflector;

  // Processing thread only.
  uint64_t reportedDrops = 0;
  std::optional<Clock::TimePoint> lastDropReport;

  std::mutex lifecycle;
  bool started = false;
  bool stopped = false;
  std::thread reflectorThread, processThread, deliveryThread;
};

void NodeWatch::Impl::process() {
  std::optional<Clock::TimePoint> resyncAt;
  for (;;) {
    // Wake for the resync, and for a drop report still owed once it is due.
    std::optional<Clock::TimePoint> wakeAt = resyncAt;
    if (delivery.dropped() != reportedDrops && lastDropReport) {
      Clock::TimePoint reportAt = *lastDropReport + kDropReportInterval;
      if (!wakeAt || reportAt < *wakeAt) wakeAt = reportAt;
    }
    ChangeQueue::PopResult r = changeQueue.pop(
        [&](std::vector<NodeChange>& changes) {
          for (const NodeChange& change : changes) queue(cache.apply(change));
        },
        wakeAt);
    if (r.closed) return;
    Clock::TimePoint now = clock.now();
    // Each list starts the resync period afresh; none runs before the first.
    if (r.listed && resyncPeriod > Clock::Duration::zero()) resyncAt = now + resyncPeriod;
    if (resyncAt && now >= *resyncAt) {
      changeQueue.forEachIdle([&](const NodeMeta& node) {
        queue({NodeNotification::Kind::Update, node, node});
      });
      resyncAt = now + resyncPeriod;
    }
    reportDrops();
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

void NodeWatch::Impl::reportDrops() {
  uint64_t dropped = delivery.dropped();
  if (dropped == reportedDrops) return;
  Clock::TimePoint now = clock.now();
  if (lastDropReport && now - *lastDropReport < kDropReportInterval) return;
  diag::warning(fmt::format(
      "{}: handler is behind, delivery buffer full ({} notifications): dropped {} "
      "notifications; the passes still queued will see their changes",
      kName, delivery.bound(), dropped - reportedDrops));
  reportedDrops = dropped;
  lastDropReport = now;
}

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
  std::lock_guard<std::mutex> g(impl_->lifecycle);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  Impl* impl = impl_.get();
  impl->deliveryThread = std::thread([impl] { impl->deliverLoop(); });
  impl->processThread = std::thread([impl] { impl->process(); });
  impl->reflectorThread = std::thread([impl] { impl->reflector.run(); });
}

void NodeWatch::stop() {
  std::lock_guard<std::mutex> g(impl_->lifecycle);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->reflector.stop();
  impl_->changeQueue.close();
  impl_->delivery.close();
  for (std::thread* t : {&impl_->reflectorThread, &impl_->processThread, &impl_->deliveryThread}) {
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

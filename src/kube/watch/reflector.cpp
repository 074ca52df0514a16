#include "kube/watch/reflector.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <iterator>
#include <thread>
#include <variant>

#include "support/diag.h"

namespace rebalancer::kube {

namespace {

double millis(Clock::Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

Reflector::Reflector(NodeSource& source, ChangeQueue& changeQueue, Clock& clock, UnitRandom random,
                     std::string name, std::string typeName)
    : source_(source),
      changeQueue_(changeQueue),
      clock_(clock),
      random_(random ? std::move(random) : systemRandom()),
      name_(std::move(name)),
      typeName_(std::move(typeName)),
      backoff_(clock, random_),
      refusedBackoff_(clock, random_) {}

void Reflector::run() {
  ReflectorStep step = firstReflectorStep();
  std::optional<ListProgress> list;  // from a list's first page to its end
  while (!stopped()) {
    ReflectorOutcome outcome;
    if (const auto* page = std::get_if<ListPageRequest>(&step.request)) {
      outcome = listPage(page->options, list);
    } else if (const auto* w = std::get_if<WatchRequest>(&step.request)) {
      outcome = watch(w->resourceVersion);
    } else {
      Delay delay = std::get<WaitRequest>(step.request).delay;
      wait((delay == Delay::Cycle ? backoff_ : refusedBackoff_).next());
      outcome = WaitOutcome{};
    }
    if (stopped()) return;

    step = nextReflectorStep(step.state, outcome);
    if (list && !std::holds_alternative<Listing>(step.state)) {
      // The list is over, well (its pages replace the queue's view) or not.
      if (step.storeList) changeQueue_.replace(list->items);
      Clock::TimePoint stored = clock_.now();
      if (stored - list->start >= kListTraceThreshold)
        traceList(*list, std::get<ListPageOutcome>(outcome).err, stored);
      list.reset();
    }
    if (step.report) report(*step.report);
  }
}

void Reflector::stop() {
  std::lock_guard<std::mutex> g(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void Reflector::wait(Clock::Duration d) {
  Clock::TimePoint deadline = clock_.now() + d;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped() && clock_.now() < deadline) clock_.waitUntil(cv_, lock, deadline);
}

ListPageOutcome Reflector::listPage(const NodeListOptions& options,
                                   std::optional<ListProgress>& list) {
  if (!list) list = ListProgress{clock_.now(), {}, {}};
  auto [page, err] = source_.listNodesPage(options);
  list->lastPageEnd = clock_.now();
  // A page asked without a token starts the list afresh (a retry without
  // the version, or one whole list for an expired token); a failed one adds
  // nothing.
  if (options.continueToken.empty()) {
    list->items = std::move(page.items);
  } else if (!err) {
    list->items.insert(list->items.end(), std::make_move_iterator(page.items.begin()),
                       std::make_move_iterator(page.items.end()));
  }
  return {std::move(page.resourceVersion), std::move(page.continueToken), std::move(err)};
}

WatchOutcome Reflector::watch(const std::string& resourceVersion) {
  NodeWatchOptions options;
  options.resourceVersion = resourceVersion;
  // Spread over [300, 599] s so that many clients do not reconnect together.
  double r = std::clamp(random_(), 0.0, 1.0);
  options.timeoutSeconds = std::min(599, 300 + static_cast<int>(std::floor(r * 300)));

  Clock::TimePoint start = clock_.now();
  WatchOutcome outcome;
  auto onEvent = [&](const WatchEvent& ev) {
    ++outcome.events;
    switch (ev.type) {
      case WatchEventType::Added:
      case WatchEventType::Modified:
        changeQueue_.add({NodeChange::Kind::Change, ev.node});
        break;
      case WatchEventType::Deleted:
        changeQueue_.add({NodeChange::Kind::Removal, ev.node});
        break;
      case WatchEventType::Bookmark:
        break;
      case WatchEventType::Error:
        outcome.errorEvent = ev.error;
        return false;
    }
    if (!ev.node.resourceVersion.empty()) outcome.lastVersion = ev.node.resourceVersion;
    return !stopped();
  };
  outcome.err = source_.watchNodes(options, onEvent, [this] { return stopped(); });
  outcome.lasted = clock_.now() - start;
  return outcome;
}

void Reflector::report(const ReflectorReport& r) {
  switch (r.kind) {
    case ReflectorReport::Kind::ListFailed:
      logFailedToWatch(fmt::format("failed to list {}: {}", typeName_, r.error));
      break;
    case ReflectorReport::Kind::RequestFailed:
      logFailedToWatch(r.error);
      break;
    case ReflectorReport::Kind::WatchEnded:
      diag::warning(fmt::format("{}: watch of {} ended with: {}", name_, typeName_, r.error));
      break;
    case ReflectorReport::Kind::ShortWatch:
      diag::warning(fmt::format(
          "{}: watch of {} ended with: very short watch: {}: Unexpected watch close - watch "
          "lasted less than a second and no items received",
          name_, typeName_, name_));
      break;
  }
}

void Reflector::logFailedToWatch(const std::string& err) {
  // Keeps consecutive lines apart in their timestamps. Those are read from
  // the real clock, so this pause is in real time, not on the injectable
  // clock: on a hand-driven one it would separate nothing. It is at most a
  // millisecond, and only between two failures in a row.
  auto gap = std::chrono::steady_clock::now() - lastFailureLine_;
  if (gap < std::chrono::milliseconds(1))
    std::this_thread::sleep_for(std::chrono::milliseconds(1) - gap);
  diag::error(fmt::format("{}: Failed to watch {}: {}", name_, typeName_, err));
  lastFailureLine_ = std::chrono::steady_clock::now();
}

void Reflector::traceList(const ListProgress& list, const ApiError& err,
                          Clock::TimePoint stored) {
  const Clock::TimePoint start = list.start, listed = list.lastPageEnd;
  auto id = static_cast<uint64_t>(std::clamp(random_(), 0.0, 1.0) * 1e9);
  Clock::Duration total = stored - start;
  // The start as a calendar time, for readers matching it with other logs;
  // on the same clock as the total, so the two agree.
  Clock::WallTime wallStart =
      clock_.wallNow() - std::chrono::duration_cast<Clock::WallTime::duration>(total);
  std::time_t secs = std::chrono::system_clock::to_time_t(wallStart);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &tm);

  diag::info(fmt::format(
      "Trace[{}]: \"Node list\" name:{} (started: {}) (total time: {:.0f}ms):", id,
      name_, when, millis(total)));
  diag::info(fmt::format("Trace[{}]: ---\"Objects listed\" items:{} error:{} {:.0f}ms", id,
                         list.items.size(), err ? apiErrorText(err) : "<nil>",
                         millis(listed - start)));
  if (!err)
    diag::info(fmt::format("Trace[{}]: ---\"Objects stored\" {:.0f}ms", id, millis(stored - listed)));
  diag::info(fmt::format("Trace[{}]: [{:.0f}ms] END", id, millis(total)));
}

}  // namespace rebalancer::kube

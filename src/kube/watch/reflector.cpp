#include "kube/watch/reflector.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <thread>

#include "support/diag.h"

namespace rebalancer::kube {

namespace {

// The API server's ways of saying "that resource version is no longer (or
// not yet) available": relisting without one is the only way forward.
bool resourceVersionUnavailable(const ApiError& err) {
  if (err.reason == "Expired" || err.reason == "Gone") return true;
  for (const ApiError::Cause& cause : err.causes) {
    if (cause.type == "ResourceVersionTooLarge") return true;
    if (err.reason == "Timeout" && cause.message == "Too large resource version") return true;
  }
  return false;
}

std::string errorText(const ApiError& err) {
  if (!err.message.empty()) return err.message;
  if (err.connectionRefused) return "connection refused";
  return fmt::format("request failed with status {}", err.code);
}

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
  Phase phase = Phase::Listing;
  while (!stopped()) phase = step(phase);
}

Reflector::Phase Reflector::step(Phase phase) {
  switch (phase) {
    case Phase::Listing:
      return listAndStore() ? Phase::Watching : Phase::BackingOff;
    case Phase::Watching:
      watchUntilFailure();
      return Phase::BackingOff;
    case Phase::BackingOff:
      wait(backoff_.next());
      return Phase::Listing;
  }
  return Phase::Listing;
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

bool Reflector::listAndStore() {
  Clock::TimePoint start = clock_.now();
  std::optional<std::string> rv;
  if (!resourceVersionUnavailable_) rv = listedOnce_ ? lastResourceVersion_ : "0";
  // Once the first list has shown that the server answers whole, a list at a
  // specific resource version is asked for unpaged.
  bool paged = !(rv && *rv != "0" && listedOnce_ && firstListSinglePage_);

  ListResult result = listAll(rv, paged);
  if (result.err && rv && !stopped() && resourceVersionUnavailable(result.err)) {
    resourceVersionUnavailable_ = true;
    result = listAll(std::nullopt, paged);
  }
  Clock::TimePoint listed = clock_.now();
  if (stopped()) return false;

  if (!result.err) {
    resourceVersionUnavailable_ = false;
    lastResourceVersion_ = result.resourceVersion;
    if (!listedOnce_) firstListSinglePage_ = result.singlePage;
    listedOnce_ = true;
    changeQueue_.replace(result.items);
  }
  Clock::TimePoint stored = clock_.now();
  if (stored - start >= kListTraceThreshold) traceList(start, result, listed, stored);

  if (result.err) {
    logFailedToWatch(fmt::format("failed to list {}: {}", typeName_, errorText(result.err)));
    return false;
  }
  return true;
}

Reflector::ListResult Reflector::listAll(const std::optional<std::string>& resourceVersion,
                                         bool paged) {
  ListResult result;
  NodeListOptions first;
  first.resourceVersion = resourceVersion;
  first.limit = paged ? kPageSize : 0;
  auto [page, err] = source_.listNodesPage(first);
  if (err) {
    result.err = std::move(err);
    return result;
  }
  result.items = std::move(page.items);
  result.resourceVersion = std::move(page.resourceVersion);
  std::string token = std::move(page.continueToken);
  result.singlePage = token.empty();

  while (!token.empty() && !stopped()) {
    NodeListOptions next;
    next.limit = kPageSize;
    next.continueToken = token;
    auto [more, moreErr] = source_.listNodesPage(next);
    if (moreErr) {
      if (moreErr.reason != "Expired") {
        result.err = std::move(moreErr);
        return result;
      }
      // The continue token outlived the server's snapshot: one whole list at
      // the version the first page asked for stands in for the rest.
      NodeListOptions whole;
      whole.resourceVersion = resourceVersion;
      auto [all, allErr] = source_.listNodesPage(whole);
      result.items = std::move(all.items);
      result.resourceVersion = std::move(all.resourceVersion);
      result.err = std::move(allErr);
      return result;
    }
    result.items.insert(result.items.end(), std::make_move_iterator(more.items.begin()),
                        std::make_move_iterator(more.items.end()));
    token = std::move(more.continueToken);
  }
  return result;
}

void Reflector::watchUntilFailure() {
  while (!stopped()) {
    NodeWatchOptions options;
    options.resourceVersion = lastResourceVersion_;
    // Spread over [300, 599] s so that many clients do not reconnect together.
    double r = std::clamp(random_(), 0.0, 1.0);
    options.timeoutSeconds = std::min(599, 300 + static_cast<int>(std::floor(r * 300)));

    Clock::TimePoint start = clock_.now();
    size_t events = 0;
    std::optional<ApiError> errorEvent;
    auto onEvent = [&](const WatchEvent& ev) {
      ++events;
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
          errorEvent = ev.error;
          return false;
      }
      if (!ev.node.resourceVersion.empty()) lastResourceVersion_ = ev.node.resourceVersion;
      return !stopped();
    };
    ApiError err = source_.watchNodes(options, onEvent, [this] { return stopped(); });
    if (stopped()) return;

    if (errorEvent) {
      diag::warning(fmt::format("{}: watch of {} ended with: {}", name_, typeName_,
                                errorText(*errorEvent)));
      return;
    }
    if (err && events == 0) {
      logFailedToWatch(errorText(err));
      if (!err.connectionRefused) return;
      // The server is not there yet: try the watch again later, keeping what
      // the last list gave.
      wait(refusedBackoff_.next());
      continue;
    }
    if (err) {
      diag::warning(
          fmt::format("{}: watch of {} ended with: {}", name_, typeName_, errorText(err)));
      return;
    }
    if (events == 0 && clock_.now() - start < kMinWatchDuration) {
      diag::warning(fmt::format(
          "{}: watch of {} ended with: very short watch: {}: Unexpected watch close - watch "
          "lasted less than a second and no items received",
          name_, typeName_, name_));
      return;
    }
    // An ordinary end (the server's timeout): watch on from where we are.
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

void Reflector::traceList(Clock::TimePoint start, const ListResult& result,
                          Clock::TimePoint listed, Clock::TimePoint stored) {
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
                         result.items.size(), result.err ? errorText(result.err) : "<nil>",
                         millis(listed - start)));
  if (!result.err)
    diag::info(fmt::format("Trace[{}]: ---\"Objects stored\" {:.0f}ms", id, millis(stored - listed)));
  diag::info(fmt::format("Trace[{}]: [{:.0f}ms] END", id, millis(total)));
}

}  // namespace rebalancer::kube

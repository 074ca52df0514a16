#include "scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "testing/utc_time.h"

namespace fakecluster {

using Clock = std::chrono::steady_clock;

// Without a Ready node a due re-creation is tried again after the delay, but
// not more often than this, so that a zero delay cannot spin.
constexpr std::chrono::milliseconds kMinRetry{200};

std::string describe(const SchedulerEvent& e) {
  const std::string pod = e.ns + "/" + kManagedPod;
  switch (e.kind) {
    case SchedulerEvent::Kind::Deleted:
      return "deleted " + pod + (e.from.empty() ? "" : " from " + e.from);
    case SchedulerEvent::Kind::Recreated:
      return "re-created " + pod + " on " + e.to + (e.from.empty() ? "" : " (was on " + e.from + ")");
    case SchedulerEvent::Kind::NoReadyNode:
      return "no Ready node for " + pod + "; waiting";
  }
  return pod;
}

struct Scheduler::Shared {
  Shared(SimCluster& c, SchedulerOptions o) : cluster(c), options(std::move(o)) {}

  struct Pending {
    Clock::time_point due;
    std::string from;
    bool reportedNoNode = false;
  };

  SimCluster& cluster;
  const SchedulerOptions options;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::map<std::string, Pending> pending;  // by namespace: at most one each
  int deletions = 0;
  std::thread thread;

  // Under the lock, so that events come in the order of the changes.
  void emit(const SchedulerEvent& e) {
    if (options.onEvent) options.onEvent(e);
  }

  // Under the lock.
  void schedule(const std::string& ns, const std::string& from) {
    auto [it, added] = pending.try_emplace(ns);
    if (added) {
      it->second.due = Clock::now() + options.delay;
      it->second.from = from;
    }
    emit({SchedulerEvent::Kind::Deleted, ns, it->second.from, ""});
  }

  // On the server's thread. The lock is held while the cluster is touched, so
  // that once stop() has returned no hook reaches the cluster any more.
  void podDeleted(const std::string& ns, const std::string& name) {
    if (name != kManagedPod) return;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      ++deletions;
      schedule(ns, cluster.podGone(ns).value_or(""));
    }
    cv.notify_all();
  }

  void run() {
    std::unique_lock lock(mu);
    while (!stopped) {
      if (pending.empty()) {
        cv.wait(lock, [&] { return stopped || !pending.empty(); });
        continue;
      }
      // The earliest due; ties by namespace name (the map's order).
      auto next = pending.begin();
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->second.due < next->second.due) next = it;
      if (Clock::now() < next->second.due) {
        cv.wait_until(lock, next->second.due);
        continue;
      }
      SchedulerEvent event;
      event.ns = next->first;
      event.from = next->second.from;
      auto node = pickNode(cluster.loads());
      if (!node) {
        next->second.due = Clock::now() + std::max(options.delay, kMinRetry);
        if (next->second.reportedNoNode) continue;
        next->second.reportedNoNode = true;
        event.kind = SchedulerEvent::Kind::NoReadyNode;
      } else {
        cluster.placePod(event.ns, *node, testing_support::rfc3339Utc(std::chrono::system_clock::now()));
        pending.erase(next);
        event.kind = SchedulerEvent::Kind::Recreated;
        event.to = *node;
      }
      emit(event);
    }
  }
};

Scheduler::Scheduler(fake::FakeApiServer& server, SimCluster& cluster, SchedulerOptions options)
    : server_(server), shared_(std::make_shared<Shared>(cluster, std::move(options))) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::start() {
  std::weak_ptr<Shared> weak = shared_;
  server_.onPodDeleted([weak](const std::string& ns, const std::string& name) {
    if (auto s = weak.lock()) s->podDeleted(ns, name);
  });
  std::lock_guard lock(shared_->mu);
  if (!shared_->thread.joinable() && !shared_->stopped)
    shared_->thread = std::thread([s = shared_.get()] { s->run(); });
}

void Scheduler::stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopped = true;
    shared_->pending.clear();
  }
  shared_->cv.notify_all();
  if (shared_->thread.joinable()) shared_->thread.join();
  server_.onPodDeleted(nullptr);
}

void Scheduler::recreate(const std::vector<std::string>& namespaces, const std::string& from) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return;
    for (const auto& ns : namespaces) shared_->schedule(ns, from);
  }
  shared_->cv.notify_all();
}

size_t Scheduler::pending() const {
  std::lock_guard lock(shared_->mu);
  return shared_->pending.size();
}

int Scheduler::deletions() const {
  std::lock_guard lock(shared_->mu);
  return shared_->deletions;
}

}  // namespace fakecluster

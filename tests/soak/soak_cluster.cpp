#include "soak_cluster.h"

#include <set>

#include "tools/fakecluster/timestamp.h"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

// As a node reports them: Ready last, the only one the controller reads.
std::vector<fake::Condition> conditionsFor(bool ready) {
  return {{"MemoryPressure", "False"}, {"DiskPressure", "False"}, {"Ready", ready ? "True" : "False"}};
}

}  // namespace

struct SoakCluster::Shared {
  Shared(fake::FakeApiServer& s, std::chrono::milliseconds d) : server(s), delay(d) {}

  fake::FakeApiServer& server;
  const std::chrono::milliseconds delay;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::map<std::string, bool> nodes;           // name -> Ready
  std::map<std::string, std::string> pods;     // namespace -> node
  std::set<std::string> namespaces;
  std::map<std::string, Clock::time_point> pending;  // namespace -> due
  int apiDeletions = 0;
  std::thread thread;

  // Under the lock.
  void dropPod(const std::string& ns) {
    pods.erase(ns);
    pending.try_emplace(ns, Clock::now() + delay);
  }

  // On the server's connection thread, outside the server's locks.
  void podDeleted(const std::string& ns, const std::string& name) {
    if (name != kManagedPod) return;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      ++apiDeletions;
      dropPod(ns);
    }
    cv.notify_all();
  }

  std::vector<fakecluster::NodeLoad> loadsLocked() const {
    std::map<std::string, int> counts;
    for (const auto& [ns, node] : pods) ++counts[node];
    std::vector<fakecluster::NodeLoad> out;
    for (const auto& [name, ready] : nodes) out.push_back({name, ready, counts[name]});
    return out;
  }

  void run() {
    std::unique_lock lock(mu);
    while (!stopped) {
      if (pending.empty()) {
        cv.wait(lock, [&] { return stopped || !pending.empty(); });
        continue;
      }
      auto next = pending.begin();
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->second < next->second) next = it;
      if (Clock::now() < next->second) {
        cv.wait_until(lock, next->second);
        continue;
      }
      auto node = fakecluster::pickNode(loadsLocked());
      if (!node) {  // no Ready node: try again later, never spin
        next->second = Clock::now() + std::max(delay, std::chrono::milliseconds(200));
        continue;
      }
      pods[next->first] = *node;
      server.addPod(next->first, kManagedPod, *node, fakecluster::utcTimestamp(std::chrono::system_clock::now()));
      pending.erase(next);
    }
  }
};

SoakCluster::SoakCluster(fake::FakeApiServer& server, std::chrono::milliseconds recreateDelay)
    : server_(server), shared_(std::make_shared<Shared>(server, recreateDelay)) {}

SoakCluster::~SoakCluster() { stop(); }

void SoakCluster::start() {
  std::weak_ptr<Shared> weak = shared_;
  server_.onPodDeleted([weak](const std::string& ns, const std::string& name) {
    if (auto s = weak.lock()) s->podDeleted(ns, name);
  });
  std::lock_guard lock(shared_->mu);
  if (!shared_->thread.joinable() && !shared_->stopped)
    shared_->thread = std::thread([s = shared_.get()] { s->run(); });
}

void SoakCluster::stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopped = true;
  }
  shared_->cv.notify_all();
  if (shared_->thread.joinable()) shared_->thread.join();
  server_.onPodDeleted(nullptr);
}

void SoakCluster::addNode(const std::string& name, bool ready) {
  std::lock_guard lock(shared_->mu);
  shared_->nodes[name] = ready;
  server_.addNode(name, conditionsFor(ready));
}

void SoakCluster::setReady(const std::string& name, bool ready) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->nodes[name] = ready;
    server_.setNodeConditions(name, conditionsFor(ready));
  }
  shared_->cv.notify_all();  // a waiting re-creation may now find a node
}

void SoakCluster::evict(const std::string& node) {
  {
    std::lock_guard lock(shared_->mu);
    std::vector<std::string> gone;
    for (const auto& [ns, n] : shared_->pods)
      if (n == node) gone.push_back(ns);
    for (const auto& ns : gone) {
      server_.removePod(ns, kManagedPod);
      shared_->dropPod(ns);
    }
  }
  shared_->cv.notify_all();
}

void SoakCluster::removeNode(const std::string& name) {
  evict(name);
  std::lock_guard lock(shared_->mu);
  shared_->nodes.erase(name);
  server_.removeNode(name);
}

void SoakCluster::touchNode(const std::string& name) {
  std::lock_guard lock(shared_->mu);
  if (shared_->nodes.count(name)) server_.touchNode(name);
}

void SoakCluster::addNamespace(const std::string& ns) {
  std::lock_guard lock(shared_->mu);
  shared_->namespaces.insert(ns);
  server_.addNamespace(ns);
}

void SoakCluster::placePod(const std::string& ns, const std::string& node, const std::string& created) {
  std::lock_guard lock(shared_->mu);
  shared_->pods[ns] = node;
  server_.addPod(ns, kManagedPod, node, created);
}

std::vector<fakecluster::NodeLoad> SoakCluster::loads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->loadsLocked();
}

std::vector<std::string> SoakCluster::namespaces() const {
  std::lock_guard lock(shared_->mu);
  return {shared_->namespaces.begin(), shared_->namespaces.end()};
}

size_t SoakCluster::pending() const {
  std::lock_guard lock(shared_->mu);
  return shared_->pending.size();
}

int SoakCluster::apiDeletions() const {
  std::lock_guard lock(shared_->mu);
  return shared_->apiDeletions;
}

}  // namespace soak

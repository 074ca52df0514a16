// Scheduler: plays the workload's own controller and the cluster's scheduler.
// When a managed pod is deleted through the API it re-creates it after a
// delay, with a new creation time, on the Ready node with the fewest managed
// pods. At most one re-creation is pending per namespace; one thread of its
// own does the work and stops promptly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_cluster.h"
#include "testing/fake_api_server.h"

namespace fakecluster {

struct SchedulerEvent {
  enum class Kind {
    Deleted,      // the managed pod of ns left `from`; a re-creation is pending
    Recreated,    // re-created on `to` (it was on `from`)
    NoReadyNode,  // due, but no node is Ready: tried again after the delay (200 ms at least)
  } kind = Kind::Deleted;
  std::string ns;
  std::string from, to;
};

// One line for people: "re-created tenant-06/minio-pod-0 on node-2 (was on node-1)".
std::string describe(const SchedulerEvent& event);

struct SchedulerOptions {
  std::chrono::milliseconds delay{1000};
  // Called on the API server's or the scheduler's thread, after the change
  // and under the scheduler's lock; must not call back into the scheduler.
  std::function<void(const SchedulerEvent&)> onEvent;
};

class Scheduler {
 public:
  Scheduler(fake::FakeApiServer& server, SimCluster& cluster, SchedulerOptions options);
  ~Scheduler();  // stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Hooks into the server's pod deletions and starts the thread.
  void start();
  // Ignores deletions from now on, drops pending re-creations, joins the thread.
  void stop();

  // The managed pods of these namespaces left node `from` without an API
  // deletion (evicted, or gone with their node): re-created as deleted ones are.
  void recreate(const std::vector<std::string>& namespaces, const std::string& from);

  // Re-creations not done yet.
  size_t pending() const;
  // Managed pods deleted through the API so far.
  int deletions() const;

 private:
  struct Shared;
  fake::FakeApiServer& server_;
  std::shared_ptr<Shared> shared_;  // also held by the server's hook, which may outlive us
};

}  // namespace fakecluster

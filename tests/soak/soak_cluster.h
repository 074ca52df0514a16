// SoakCluster: the simulated cluster of the soak run, on fakecluster's own
// parts. Nodes come and go and turn NotReady and Ready; fakecluster's
// scheduler re-creates the managed pod of every namespace, after a delay, on
// the Ready node with the fewest, whether the controller deleted it or its
// node went away (or evicted it). Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testing/fake_api_server.h"
#include "tools/fakecluster/placement.h"
#include "tools/fakecluster/scheduler.h"
#include "tools/fakecluster/sim_cluster.h"

namespace soak {

class SoakCluster {
 public:
  // server must outlive this.
  SoakCluster(fake::FakeApiServer& server, std::chrono::milliseconds recreateDelay);

  // Hooks into the server's pod deletions and starts the re-creating thread.
  void start() { scheduler_.start(); }
  void stop() { scheduler_.stop(); }

  // Node names are never reused in a run: adding or changing a node cannot fail.
  void addNode(const std::string& name, bool ready);
  void setReady(const std::string& name, bool ready);
  // Its managed pods are gone with it and will be re-created elsewhere.
  void removeNode(const std::string& name);
  // Takes the managed pods off a node (as a NotReady node's pods are evicted).
  void evict(const std::string& node);
  // Ignored for a node that is gone.
  void touchNode(const std::string& name);
  void addNamespace(const std::string& ns) { cluster_.addNamespace(ns); }
  void placePod(const std::string& ns, const std::string& node, const std::string& created) {
    cluster_.placePod(ns, node, created);
  }

  std::vector<fakecluster::NodeLoad> loads() const { return cluster_.loads(); }
  std::vector<std::string> namespaces() const { return cluster_.namespaces(); }
  size_t pending() const { return scheduler_.pending(); }        // re-creations not done yet
  int apiDeletions() const { return scheduler_.deletions(); }    // managed pods deleted through the API

 private:
  fakecluster::SimCluster cluster_;
  fakecluster::Scheduler scheduler_;  // declared after cluster_: stopped before it goes
};

}  // namespace soak

#include "soak_cluster.h"

#include <cstdio>
#include <cstdlib>

// The product's names, without their namespaces.
using namespace rebalancer;

namespace soak {
namespace {

// The soak's own script never asks for an impossible change; one would be a
// fault of the harness, not of the controller.
void mustSucceed(const Error& err) {
  if (!err) return;
  std::fprintf(stderr, "soak: %s\n", err.message().c_str());
  std::abort();
}

}  // namespace

SoakCluster::SoakCluster(fake::FakeApiServer& server, std::chrono::milliseconds recreateDelay)
    : cluster_(server), scheduler_(server, cluster_, fakecluster::SchedulerOptions{recreateDelay, nullptr}) {}

void SoakCluster::addNode(const std::string& name, bool ready) { mustSucceed(cluster_.addNode(name, ready)); }

void SoakCluster::setReady(const std::string& name, bool ready) { mustSucceed(cluster_.setReady(name, ready)); }

void SoakCluster::evict(const std::string& node) { scheduler_.recreate(cluster_.evict(node), node); }

void SoakCluster::removeNode(const std::string& name) {
  auto [gone, err] = cluster_.removeNode(name);
  mustSucceed(err);
  scheduler_.recreate(gone, name);
}

void SoakCluster::touchNode(const std::string& name) { (void)cluster_.touchNode(name); }

}  // namespace soak

// SoakCluster: the simulated cluster of the soak run. Nodes come and go and
// turn NotReady and Ready; the managed pod of every namespace is re-created,
// after a delay, on the Ready node with the fewest, whether the controller
// deleted it or its node went away (or evicted it). Thread-safe; one thread
// of its own does the re-creations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_api_server.h"
#include "tools/fakecluster/placement.h"

namespace soak {

inline constexpr const char* kManagedPod = "minio-pod-0";

class SoakCluster {
 public:
  SoakCluster(fake::FakeApiServer& server, std::chrono::milliseconds recreateDelay);
  ~SoakCluster();  // stop()
  SoakCluster(const SoakCluster&) = delete;
  SoakCluster& operator=(const SoakCluster&) = delete;

  // Hooks into the server's pod deletions and starts the re-creating thread.
  void start();
  void stop();

  void addNode(const std::string& name, bool ready);
  void setReady(const std::string& name, bool ready);
  // Its managed pods are gone with it and will be re-created elsewhere.
  void removeNode(const std::string& name);
  // Takes the managed pods off a node (as a NotReady node's pods are evicted).
  void evict(const std::string& node);
  void touchNode(const std::string& name);
  void addNamespace(const std::string& ns);
  void placePod(const std::string& ns, const std::string& node, const std::string& created);

  std::vector<fakecluster::NodeLoad> loads() const;
  std::vector<std::string> namespaces() const;
  size_t pending() const;     // re-creations not done yet
  int apiDeletions() const;   // managed pods deleted through the API

 private:
  struct Shared;
  fake::FakeApiServer& server_;
  std::shared_ptr<Shared> shared_;  // also held by the server's hook
};

}  // namespace soak

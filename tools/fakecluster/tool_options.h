// fakecluster's own command line, and the two ways to run it that the
// command line chooses between.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/result.h"

namespace fakecluster {

using rebalancer::Error;

struct ToolOptions {
  bool help = false;
  bool demo = false;
  std::string controller;     // demo: the pod-rebalancer binary
  long long maxPodCnt = 3;    // demo: handed to the controller
  bool tls = false;
  int port = 0;               // 0: any free port
  std::string kubeconfig;     // where to write the kubeconfig; "" = a scratch directory
  std::string script;         // timed commands
  std::chrono::milliseconds recreateDelay{1000};
  std::chrono::seconds stepTimeout{20};  // demo: how long one step may take to settle
  // Serving at scale: production-sized objects, more nodes and namespaces
  // besides the demo's, and a steady stream of node heartbeats.
  bool realistic = false;
  int scaleNodes = 0;
  int scaleNamespaces = 0;
  int stormRate = 0;  // MODIFIED node events per second; 0: none
};

// Options as --name=value or --name value. args[0] is the program name.
rebalancer::Result<ToolOptions> parseToolOptions(const std::vector<std::string>& args);

std::string usageText(const std::string& program);

// The simulated cluster as a service: serves the demo's cluster until "quit"
// or a signal, and changes its nodes on a script or on commands typed on
// standard input. 0 after "quit" or SIGINT/SIGTERM; 1 when the server cannot
// start; 2 for a bad script.
int runServe(const ToolOptions& options);

// The one-command demo: the real controller against the simulated cluster,
// told as it happens, with the placement before and after. 0 once the
// cluster has settled after both steps; 1 when something did not start or
// the cluster did not settle in time.
int runDemo(const ToolOptions& options);

}  // namespace fakecluster

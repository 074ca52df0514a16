// The simulated cluster's API server (plain HTTP on 127.0.0.1, or HTTPS with
// certificates made for this run), the kubeconfig that points a client at it,
// and the starting cluster: the demo's, or one at scale.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "sim_cluster.h"
#include "testing/fake_api_server.h"
#include "support/result.h"

namespace fakecluster {

// node-1..node-3 Ready, node-4 NotReady; namespaces tenant-01..tenant-12 with
// their managed pods 6 on node-1, 3 on node-2, 3 on node-3, created ten
// minutes apart (tenant-12 newest, the last one at `now` minus ten minutes),
// and kube-system without one. Fails when a node exists already.
Error seedDemoCluster(SimCluster& cluster, std::chrono::system_clock::time_point now);

// Scale: `nodes` more Ready nodes with cloud-style names, and `namespaces`
// more namespaces whose managed pods are spread evenly over them (or over the
// demo's Ready nodes when nodes is 0), created a minute apart. Returns the
// names of the added nodes. Fails when a node exists already.
rebalancer::Result<std::vector<std::string>> seedScaleCluster(SimCluster& cluster, int nodes, int namespaces,
                                                            std::chrono::system_clock::time_point now);

struct ServerSetup {
  fake::ServerOptions options;
  std::string caFile;  // what a client must trust; empty for plain HTTP
};

ServerSetup serverSetup(bool tls, int port);

// One cluster, one context "fakecluster", a user without credentials (the
// simulated API server asks for none). caFile is set for an https server.
std::string fakeclusterKubeconfig(const std::string& serverUrl, const std::string& caFile);

}  // namespace fakecluster

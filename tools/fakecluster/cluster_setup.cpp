/*
 * Fills a SimCluster with nodes, namespaces and one managed pod per tenant, and builds the server
 * options and kubeconfig that let a client reach it. Both seeding functions add their nodes before
 * placing pods and take `now` from the caller, so pod ages depend only on the arguments. They
 * return at the first node that cannot be added, and the nodes added before it stay in the
 * cluster.
 */
#include "cluster_setup.h"

#include <fmt/format.h>

#include "testing/controller_kubeconfig.h"
#include "testing/node_json.h"
#include "testing/test_certs.h"
#include "testing/utc_time.h"
#include "support/result.h"

namespace fakecluster {

Error seedDemoCluster(SimCluster& cluster, std::chrono::system_clock::time_point now) {
  for (const char* node : {"node-1", "node-2", "node-3"}) {
    if (Error err = cluster.addNode(node, true)) return err;
  }
  if (Error err = cluster.addNode("node-4", false)) return err;

  constexpr int kTenants = 12;
  // Spread creation times, so that "the newest pods of a node" means something.
  for (int i = 1; i <= kTenants; ++i) {
    const std::string ns = fmt::format("tenant-{:02}", i);
    const char* node = i <= 6 ? "node-1" : i <= 9 ? "node-2" : "node-3";
    // The factor falls as i rises: tenant-01 is 10 * 12 = 120 minutes old and tenant-12 is 10
    // minutes old, so on each node the highest tenant number is the newest pod.
    const auto created = now - std::chrono::minutes(10 * (kTenants + 1 - i));
    cluster.addNamespace(ns);
    cluster.placePod(ns, node, testing_support::rfc3339Utc(created));
  }
  cluster.addNamespace("kube-system");
  return Error();
}

}  // namespace fakecluster

namespace fakecluster {

rebalancer::Result<std::vector<std::string>> seedScaleCluster(SimCluster& cluster, int nodes, int namespaces,
                                                            std::chrono::system_clock::time_point now) {
  std::vector<std::string> names;
  for (int i = 0; i < nodes; ++i) {
    names.push_back(fake::realisticNodeName(i));
    if (Error err = cluster.addNode(names.back(), true)) return {{}, err};
  }
  // Never empty, so the modulo below cannot divide by zero. With no added nodes, the pods go to
  // the demo's Ready nodes by name.
  const std::vector<std::string> hosts = nodes > 0 ? names : std::vector<std::string>{"node-1", "node-2", "node-3"};
  for (int i = 0; i < namespaces; ++i) {
    const std::string ns = fake::realisticNamespaceName(i);
    cluster.addNamespace(ns);
    // Round robin: with 3 hosts, namespaces 0 to 4 land on hosts 0, 1, 2, 0, 1. With 5 namespaces
    // their ages run from 5 minutes down to 1.
    cluster.placePod(ns, hosts[static_cast<size_t>(i) % hosts.size()],
                     testing_support::rfc3339Utc(now - std::chrono::minutes(namespaces - i)));
  }
  return {names, Error()};
}

ServerSetup serverSetup(bool tls, int port) {
  ServerSetup s;
  s.options.host = "127.0.0.1";
  s.options.port = port;
  if (tls) {
    const auto& certs = testing_support::testCerts();
    s.options.tls = true;
    s.options.certFile = certs.serverCertFile;
    s.options.keyFile = certs.serverKeyFile;
    s.caFile = certs.caFile;
  }
  return s;
}

std::string fakeclusterKubeconfig(const std::string& serverUrl, const std::string& caFile) {
  return testing_support::kubeconfigText({.server = serverUrl, .caFile = caFile, .name = "fakecluster"});
}

}  // namespace fakecluster

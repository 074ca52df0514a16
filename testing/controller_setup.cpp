/*
 * Supplies the two option sets that a controller run needs: the fake server's TLS and token
 * settings, and the controller's command line and environment.
 */
#include "testing/controller_setup.h"

#include <vector>

#include "testing/test_certs.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace testing_support {

fake::ServerOptions tlsServerOptions(const std::string& token) {
  fake::ServerOptions o;
  o.tls = true;
  o.certFile = testCerts().serverCertFile;
  o.keyFile = testCerts().serverKeyFile;
  o.token = token;
  return o;
}

RunOptions controllerRunOptions(const std::string& kubeconfigPath, int64_t maxPodCnt) {
  RunOptions opts;
  // The first entry is the program's own name, followed by the flags proper.
  opts.args = {"pod-rebalancer", "-kubeconfig=" + kubeconfigPath, "-max-pod-cnt=" + std::to_string(maxPodCnt)};
  opts.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  return opts;
}

}  // namespace testing_support

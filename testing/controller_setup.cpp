#include "testing/controller_setup.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "testing/test_certs.h"

namespace testing_support {

fake::ServerOptions tlsServerOptions(const std::string& token) {
  fake::ServerOptions o;
  o.tls = true;
  o.certFile = testCerts().serverCertFile;
  o.keyFile = testCerts().serverKeyFile;
  o.token = token;
  return o;
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RunOptions controllerRunOptions(const std::string& kubeconfigPath, int64_t maxPodCnt) {
  RunOptions opts;
  opts.args = {"pod-rebalancer", "-kubeconfig=" + kubeconfigPath, "-max-pod-cnt=" + std::to_string(maxPodCnt)};
  opts.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  return opts;
}

}  // namespace testing_support

// The setting of every run of the built controller against the fake API
// server (end-to-end tests, the soak, the scale scenarios): the server over
// TLS with the test certificates and one bearer token, a scratch directory
// for the controller's kubeconfig, and the controller's command line.
#pragma once

#include <cstdint>
#include <string>

#include "testing/controller_kubeconfig.h"
#include "testing/fake_api_server.h"
#include "testing/subprocess.h"

namespace testing_support {

// A fake API server over TLS (testCerts()' server certificate) that accepts
// only `token`. Callers add what their run needs before making the server.
fake::ServerOptions tlsServerOptions(const std::string& token);

// A fresh directory /tmp/<prefix>-XXXXXX, removed with its content when this
// goes. path() is "" when it could not be made.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The controller's arguments with this kubeconfig and -max-pod-cnt, and its
// whole environment: PATH=/usr/bin:/bin and TZ=UTC (so log times are UTC).
RunOptions controllerRunOptions(const std::string& kubeconfigPath, int64_t maxPodCnt);

}  // namespace testing_support

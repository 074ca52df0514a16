// The setting of every run of the built controller against the fake API
// server (end-to-end tests, the soak, the scale scenarios): the server over
// TLS with the test certificates and one bearer token, a scratch directory
// for the controller's kubeconfig, and the controller's command line.
#pragma once

#include <cstdint>
#include <string>

#include "testing/controller_kubeconfig.h"
#include "testing/fake_api_server.h"
#include "testing/scratch_dir.h"
#include "testing/subprocess.h"

namespace testing_support {

// A fake API server over TLS (testCerts()' server certificate) that accepts
// only `token`. Callers add what their run needs before making the server.
fake::ServerOptions tlsServerOptions(const std::string& token);

// The controller's arguments with this kubeconfig and -max-pod-cnt, and its
// whole environment: PATH=/usr/bin:/bin and TZ=UTC (so log times are UTC).
RunOptions controllerRunOptions(const std::string& kubeconfigPath, int64_t maxPodCnt);

}  // namespace testing_support

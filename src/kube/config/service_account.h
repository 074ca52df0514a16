// The in-cluster configuration of a pod: the API server's service address
// from KUBERNETES_SERVICE_HOST/PORT, and the token and CA certificate that
// Kubernetes mounts into the pod.
#pragma once

#include <string>
#include <utility>

#include "kube/config/client_config.h"
#include "support/environment.h"
#include "support/error.h"
#include "support/result.h"

namespace rebalancer::kube {

// True when both service variables are non-empty and <dir>/token exists and
// is not a directory.
bool serviceAccountAvailable(const std::string& dir, const Environment& env);

// Server "https://host:port" (an IPv6 host in brackets), the token read now
// (surrounding white space removed) with its file for later re-reads, and
// <dir>/ca.crt as trusted CA when it holds a PEM certificate; otherwise the
// system's roots, after a diagnostic error line. Fails only when the token
// file cannot be read.
Result<ClientConfig> serviceAccountConfig(const std::string& dir, const Environment& env);

}  // namespace rebalancer::kube

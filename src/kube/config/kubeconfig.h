// Start-up's view of the kubeconfig file: whether it exists, and the client
// configuration built from it (or from the pod's service account).
#pragma once

#include <string>
#include <utility>

#include "kube/config/client_config.h"
#include "support/environment.h"
#include "support/error.h"
#include "support/result.h"

namespace rebalancer::kube {

// Where Kubernetes mounts a pod's service-account token and CA certificate.
inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// Status of path, following symbolic links: (true, none) when it exists,
// (false, none) when it does not (ENOENT only), (false, error) otherwise.
Result<bool> isExist(const std::string& path);

// Creates an empty file at path (O_RDWR|O_CREAT|O_TRUNC, mode 0666 less umask).
Error createEmptyFile(const std::string& path);

// Builds the client configuration from the kubeconfig file at path alone.
// When the file selects no cluster (it is empty, holds only white space or
// comments, has no current context, or its context names no existing
// cluster), falls back to the service account found in serviceAccountDir
// with KUBERNETES_SERVICE_HOST/PORT from env.
Result<ClientConfig> loadClientConfig(const std::string& path,
                                                const std::string& serviceAccountDir = kServiceAccountDir,
                                                const Environment& env = Environment::process());

// The same with the entries of the named context instead of the current
// one (kubectl's --context); an empty name is the current context. A named
// context must exist and name an existing cluster: the service account
// never stands in for it.
Result<ClientConfig> loadClientConfigForContext(const std::string& path, const std::string& context,
                                                          const std::string& serviceAccountDir = kServiceAccountDir,
                                                          const Environment& env = Environment::process());

}  // namespace rebalancer::kube

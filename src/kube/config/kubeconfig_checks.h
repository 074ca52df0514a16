// Chooses the entries that the current context names and checks them,
// giving the client configuration they make up.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "kube/config/client_config.h"
#include "kube/config/kubeconfig_entries.h"
#include "support/error.h"
#include "support/result.h"

namespace rebalancer::kube {

// The entries of the current context, or of `context` when it is not empty.
// No configuration (nullopt, no error) when no cluster entry is selected: no
// current context, or a current context naming no existing cluster. A
// context asked for by name must exist and name an existing cluster. Failed
// checks come back as one "invalid configuration: ..." error listing them all.
Result<std::optional<ClientConfig>> selectClientConfig(const KubeconfigEntries& entries,
                                                                 const std::string& context = "");

}  // namespace rebalancer::kube

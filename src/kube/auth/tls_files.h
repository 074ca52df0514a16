// Early checks of the TLS material in the configuration, so that a missing
// file or a key that does not belong to its certificate fails at start-up
// rather than on the first request. Messages never quote file contents.
#pragma once

#include <string>
#include <utility>

#include "support/error.h"
#include "support/result.h"

namespace rebalancer::kube {

// Reads a whole TLS file (CA, certificate, key; small): (content, none) or
// ("", "open <path>: <reason>").
Result<std::string> readTlsFile(const std::string& path);

// PEM data holding at least one certificate, for trusting a server.
Error checkCaPem(const std::string& pem);

// A certificate (chain) and the private key that matches it, both PEM.
Error checkKeyPair(const std::string& certPem, const std::string& keyPem);

}  // namespace rebalancer::kube

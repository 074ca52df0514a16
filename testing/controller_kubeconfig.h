// What the end-to-end tests, the soak and the scale scenarios need to start
// the built controller against a fake API server.
#pragma once

#include <chrono>
#include <string>

#include "testing/fake_api_server.h"

namespace testing_support {

// A kubeconfig for one cluster and one user. Empty caFile, token or
// tlsServerName leave that entry out (no token: a user with no credentials).
std::string controllerKubeconfig(const std::string& serverUrl, const std::string& caFile,
                                 const std::string& token, const std::string& tlsServerName = "");

// Waits (bounded) until a watch request has reached the server: the
// controller has applied its first list.
bool waitForWatchRequest(const fake::FakeApiServer& server, std::chrono::milliseconds timeout);

}  // namespace testing_support

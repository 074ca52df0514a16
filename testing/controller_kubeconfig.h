// Kubeconfig files that point a client (the built controller, kubectl) at a
// fake API server or a control plane, and the wait for the controller's
// first watch.
#pragma once

#include <chrono>
#include <string>

#include "testing/fake_api_server.h"

namespace testing_support {

// One cluster, one user and one context, all called `name`. Empty fields
// leave their entry out; a user with none of token, client certificate or
// userYaml has no credentials.
struct KubeconfigFields {
  std::string server;
  std::string caFile;
  std::string tlsServerName;
  std::string token;
  std::string clientCertFile, clientKeyFile;
  std::string userYaml;  // more lines of the user entry, indented by four spaces
  std::string name = "e2e";
};

std::string kubeconfigText(const KubeconfigFields& fields);

// The controller's usual kubeconfig: a server, its CA and a bearer token.
std::string controllerKubeconfig(const std::string& serverUrl, const std::string& caFile,
                                 const std::string& token, const std::string& tlsServerName = "");

// Waits (bounded) until the controller's watch stream is open on the server:
// it has applied its first list, and a change or fault from here on meets
// that stream or a later request.
bool waitForWatchStream(const fake::FakeApiServer& server, std::chrono::milliseconds timeout);

}  // namespace testing_support

// ClientConfig: everything the API client needs to reach the server, as built
// from a kubeconfig file or from the pod's service account.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rebalancer::kube {

// An exec credential plug-in entry of a kubeconfig user.
struct ExecConfig {
  std::string apiVersion;  // client.authentication.k8s.io/v1 or v1beta1
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // in file order
  std::string installHint;
  bool provideClusterInfo = false;
  std::string interactiveMode;  // Never, IfAvailable, Always ("" when absent)
};

struct ClientConfig {
  std::string host;  // server URL as given ("https://1.2.3.4:6443", "example:8080")

  // Credentials.
  std::string bearerToken;
  std::string bearerTokenFile;  // re-read when due; set for the service account
  std::string username;
  std::string password;
  std::string certFile;  // client certificate (file or inline PEM data)
  std::string certData;
  std::string keyFile;
  std::string keyData;
  std::string impersonateUser;
  std::vector<std::string> impersonateGroups;
  std::map<std::string, std::vector<std::string>> impersonateExtra;
  std::optional<ExecConfig> exec;
  std::string authProviderName;  // non-empty when the user entry has an auth-provider

  // Server TLS.
  std::string caFile;  // empty with empty caData: the system's trusted roots
  std::string caData;
  std::string tlsServerName;
  bool insecure = false;

  std::string proxyUrl;  // empty: HTTPS_PROXY / HTTP_PROXY / NO_PROXY decide
};

}  // namespace rebalancer::kube

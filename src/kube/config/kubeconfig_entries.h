// The entries of a kubeconfig file as decoded from its YAML or JSON text:
// named clusters, contexts and users plus the current context. Decoding
// checks shapes and types only; which entries are used, and whether they make
// sense together, is decided when the configuration is built.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/config/client_config.h"
#include "support/error.h"
#include "support/result.h"

namespace rebalancer::kube {

struct KubeconfigCluster {
  std::string server;
  std::string certificateAuthority;      // file; absolute once decoded
  std::string certificateAuthorityData;  // PEM, decoded from base64
  bool insecureSkipTlsVerify = false;
  std::string tlsServerName;
  std::string proxyUrl;
};

struct KubeconfigContext {
  std::string cluster;
  std::string user;
};

struct KubeconfigUser {
  std::string token;
  std::string tokenFile;
  std::string clientCertificate;
  std::string clientCertificateData;
  std::string clientKey;
  std::string clientKeyData;
  std::string username;
  std::string password;
  std::string as;
  std::vector<std::string> asGroups;
  std::map<std::string, std::vector<std::string>> asUserExtra;
  bool hasAuthProvider = false;
  std::string authProviderName;
  std::optional<ExecConfig> exec;
};

struct KubeconfigEntries {
  std::string currentContext;
  std::map<std::string, KubeconfigCluster> clusters;
  std::map<std::string, KubeconfigContext> contexts;
  std::map<std::string, KubeconfigUser> users;
};

// Decodes text (YAML or JSON). Relative file paths in it are made absolute
// against baseDir (the directory holding the file). A text holding no
// document (empty, only white space or comments) decodes to no entries.
// Errors give a position and the kind of problem, never the file's content,
// since the file may hold tokens and keys.
Result<KubeconfigEntries> decodeKubeconfig(std::string_view text, const std::string& baseDir);

}  // namespace rebalancer::kube

// ExecCredentialProvider: runs a kubeconfig exec plug-in (ExecCredential of
// client.authentication.k8s.io v1 or v1beta1) and caches what it returns
// (a token, or a client certificate and key) until its expirationTimestamp.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "cluster/client_config.h"
#include "cluster/clock.h"
#include "support/error.h"

struct ExecCredential {
  std::string token;
  std::string clientCertificateData;  // PEM
  std::string clientKeyData;          // PEM
  std::optional<std::chrono::system_clock::time_point> expiry;
};

class ExecCredentialProvider {
 public:
  ExecCredentialProvider(ExecConfig config, std::string serverUrl);

  // The cached credential, running the plug-in when none is held or it has expired.
  std::pair<ExecCredential, Error> get();

  // Forget the cached credential (after a 401), so the next get() runs the plug-in.
  void invalidate();
};

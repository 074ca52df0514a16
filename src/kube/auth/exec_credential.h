// ExecCredentialProvider: runs a kubeconfig exec plug-in (ExecCredential of
// client.authentication.k8s.io v1 or v1beta1) and caches what it returns
// (a token, or a client certificate and key) until its expirationTimestamp.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kube/config/client_config.h"
#include "support/clock.h"
#include "support/environment.h"
#include "support/error.h"
#include "support/mutex.h"
#include "support/result.h"

namespace rebalancer::kube {

struct ExecCredential {
  std::string token;
  std::string clientCertificateData;  // PEM
  std::string clientKeyData;          // PEM
  std::optional<std::chrono::system_clock::time_point> expiry;
};

// get() and invalidate() are thread-safe; one plug-in run at a time.
class ExecCredentialProvider {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(60);

  // A plug-in still running after `timeout` on `clock` is killed and the run
  // fails. A credential has expired when `clock`'s calendar time reaches its
  // expiry. The plug-in's environment is `env`'s variables with the
  // configuration's own added. `clock` and `env` must outlive the provider.
  ExecCredentialProvider(ExecConfig config, std::string serverUrl, Clock& clock = Clock::real(),
                         std::chrono::milliseconds timeout = kDefaultTimeout,
                         const Environment& env = Environment::process());

  // The cached credential, running the plug-in when none is held or it has expired.
  Result<ExecCredential> get() EXCLUDES(runMu_, mu_);

  // Forget the cached credential (after a 401), so the next get() runs the plug-in.
  void invalidate() EXCLUDES(mu_);

 private:
  Result<ExecCredential> run() REQUIRES(runMu_);
  Error fail(std::string_view what) const;

  const ExecConfig config_;
  const std::string serverUrl_;
  Clock& clock_;
  const std::chrono::milliseconds timeout_;
  const Environment& env_;

  Mutex runMu_;  // one plug-in run at a time; later callers reuse its result
  Mutex mu_;
  std::optional<ExecCredential> cached_ GUARDED_BY(mu_);
};

// Reads a plug-in's standard output, an ExecCredential of apiVersion, and
// overwrites output with zero bytes. Errors never quote the output's secrets.
Result<ExecCredential> decodeExecCredential(std::string& output, std::string_view apiVersion);

// The ExecCredential handed to the plug-in in KUBERNETES_EXEC_INFO.
std::string execCredentialInput(const ExecConfig& config, const std::string& serverUrl);

// An expiry time in RFC 3339 form ("2024-05-01T12:34:56.5+02:00") on the
// system clock; times past the clock's range become its ends. nullopt when
// the text is not an RFC 3339 time (see parseRfc3339).
std::optional<std::chrono::system_clock::time_point> parseExpiryTime(std::string_view text);

}  // namespace rebalancer::kube

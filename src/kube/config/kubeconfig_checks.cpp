/*
 * Turns decoded kubeconfig entries into one client configuration, or into an error.
 * selectClientConfig follows the context to its cluster and user, runs the check functions on
 * both, and copies the fields over only when no problem was found. The check functions share one
 * list of problems and append to it instead of stopping at the first, so a user sees every failed
 * check in one go. A result with neither a configuration nor an error is a third outcome, which
 * lets loadClientConfigForContext turn to the service account.
 */
#include "kube/config/kubeconfig_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>

#include <string>
#include <vector>

#include "kube/http/proxy_env.h"
#include "support/ascii.h"
#include "support/quote.h"
#include "support/result.h"

namespace rebalancer::kube {

namespace {

constexpr const char* kExecV1 = "client.authentication.k8s.io/v1";
constexpr const char* kExecV1beta1 = "client.authentication.k8s.io/v1beta1";

// A single problem follows the prefix directly; several are joined in brackets, as in "invalid
// configuration: [a, b]". Callers pass at least one problem, since an empty list would still give
// an error, with empty brackets.
Error invalidConfiguration(const std::vector<std::string>& problems) {
  if (problems.size() == 1) return Error("invalid configuration: " + problems.front());
  return Error(fmt::format("invalid configuration: [{}]", fmt::join(problems, ", ")));
}

// A letter first, then letters, digits, '+', '-' or '.'. The empty string fails, which is how
// checkProxyUrl catches a URL without "://". The casts to unsigned char are needed because the
// cctype functions are undefined for negative values.
bool isSchemeShape(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The proxy URL may carry a user and password, so only its scheme is ever
// named in a message.
void checkProxyUrl(const std::string& cluster, const std::string& url, std::vector<std::string>& problems) {
  if (url.empty()) return;
  size_t sep = url.find("://");
  std::string scheme = sep == std::string::npos ? "" : url.substr(0, sep);
  if (!isSchemeShape(scheme) || sep + 3 >= url.size()) {
    problems.push_back(fmt::format("proxy URL of cluster {} must have the form scheme://host:port", quote(cluster)));
    return;
  }
  // Schemes are case-insensitive, so "HTTP" is looked up as "http"; an error message shows the
  // lower-case form too.
  scheme = asciiLower(scheme);
  if (!isSupportedProxyScheme(scheme)) {
    problems.push_back(fmt::format("proxy URL scheme {} of cluster {} is not supported; use {}",
                                   quote(scheme), quote(cluster), kSupportedProxySchemes));
  }
}

void checkCluster(const std::string& name, const KubeconfigCluster& c, std::vector<std::string>& problems) {
  if (c.server.empty()) problems.push_back(fmt::format("no server found for cluster {}", quote(name)));
  if (!c.certificateAuthority.empty() && !c.certificateAuthorityData.empty()) {
    problems.push_back(fmt::format(
        "certificate-authority-data and certificate-authority are both given for cluster {}; only one is allowed",
        quote(name)));
  }
  checkProxyUrl(name, c.proxyUrl, problems);
}

void checkExec(const std::string& user, const ExecConfig& e, std::vector<std::string>& problems) {
  if (e.command.empty()) {
    problems.push_back(fmt::format("exec plug-in of user {} has no command", quote(user)));
  }
  if (e.apiVersion != kExecV1 && e.apiVersion != kExecV1beta1) {
    problems.push_back(fmt::format("exec plug-in of user {} has apiVersion {}; want {} or {}", quote(user),
                                   quote(e.apiVersion), quote(kExecV1), quote(kExecV1beta1)));
  }
  const std::string& mode = e.interactiveMode;
  // An absent mode is accepted with v1beta1 but is a problem with v1, which the second branch
  // reports. A misspelt mode is reported with either version.
  if (!mode.empty() && mode != "Never" && mode != "IfAvailable" && mode != "Always") {
    problems.push_back(fmt::format("exec plug-in of user {} has interactiveMode {}; want Never, IfAvailable or Always",
                                   quote(user), quote(mode)));
  } else if (mode.empty() && e.apiVersion == kExecV1) {
    problems.push_back(fmt::format("exec plug-in of user {} needs interactiveMode with apiVersion {}",
                                   quote(user), quote(kExecV1)));
  }
}

void checkUser(const std::string& name, const KubeconfigUser& u, std::vector<std::string>& problems) {
  if (!u.clientCertificate.empty() && !u.clientCertificateData.empty()) {
    problems.push_back(fmt::format(
        "client-certificate-data and client-certificate are both given for user {}; only one is allowed", quote(name)));
  }
  if (!u.clientKey.empty() && !u.clientKeyData.empty()) {
    problems.push_back(
        fmt::format("client-key-data and client-key are both given for user {}; only one is allowed", quote(name)));
  }
  // A file path and inline data count alike here, so a certificate given as a file may be paired
  // with a key given as data. Either half alone is a problem, because client authentication in TLS
  // needs both.
  bool hasCert = !u.clientCertificate.empty() || !u.clientCertificateData.empty();
  bool hasKey = !u.clientKey.empty() || !u.clientKeyData.empty();
  if (hasCert && !hasKey) {
    problems.push_back(fmt::format("client certificate of user {} has no client key", quote(name)));
  }
  if (hasKey && !hasCert) {
    problems.push_back(fmt::format("client key of user {} has no client certificate", quote(name)));
  }
  if (u.as.empty() && (!u.asGroups.empty() || !u.asUserExtra.empty())) {
    problems.push_back(
        fmt::format("user {} impersonates groups or extra fields without a user to impersonate (\"as\")", quote(name)));
  }
  // The flag is tested apart from the name because ClientConfig carries only the name: an unnamed
  // provider would look there like no provider at all.
  if (u.hasAuthProvider && u.authProviderName.empty()) {
    problems.push_back(fmt::format("auth-provider of user {} has no name", quote(name)));
  }
  if (u.hasAuthProvider && u.exec) {
    problems.push_back(fmt::format("user {} has both an auth-provider and an exec plug-in; only one is allowed",
                                   quote(name)));
  }
  if (u.exec) checkExec(name, *u.exec, problems);
}

// Expects entries that passed the checks and does no checking itself. The fields are copied, so
// the result does not depend on the entries staying alive.
ClientConfig makeClientConfig(const KubeconfigCluster& c, const KubeconfigUser& u) {
  ClientConfig config;
  config.host = c.server;
  config.caFile = c.certificateAuthority;
  config.caData = c.certificateAuthorityData;
  config.insecure = c.insecureSkipTlsVerify;
  config.tlsServerName = c.tlsServerName;
  config.proxyUrl = c.proxyUrl;

  config.bearerToken = u.token;
  config.bearerTokenFile = u.tokenFile;
  config.certFile = u.clientCertificate;
  config.certData = u.clientCertificateData;
  config.keyFile = u.clientKey;
  config.keyData = u.clientKeyData;
  config.username = u.username;
  config.password = u.password;
  config.impersonateUser = u.as;
  config.impersonateGroups = u.asGroups;
  config.impersonateExtra = u.asUserExtra;
  config.authProviderName = u.authProviderName;
  config.exec = u.exec;
  return config;
}

}  // namespace

Result<std::optional<ClientConfig>> selectClientConfig(const KubeconfigEntries& entries,
                                                                 const std::string& contextName) {
  const bool named = !contextName.empty();
  const std::string& selected = named ? contextName : entries.currentContext;
  // No context was asked for and the file sets no current one: this is reported as nothing
  // selected, not as an error.
  if (selected.empty()) return {std::nullopt, Error()};

  auto context = entries.contexts.find(selected);
  if (context == entries.contexts.end()) {
    // Both messages are given together, so this error has the bracketed form. It applies to a
    // current context as well as to one asked for by name: a context that is set but missing is an
    // error, unlike one that is not set.
    return {std::nullopt, invalidConfiguration({"context was not found for specified context: " + selected,
                                                "cluster has no server defined"})};
  }
  const std::string& clusterName = context->second.cluster;
  auto cluster = entries.clusters.find(clusterName);
  if (cluster == entries.clusters.end()) {
    // A context asked for by name must be usable; no other source stands in for it.
    if (named) {
      return {std::nullopt, invalidConfiguration({fmt::format("cluster {} was not found for context {}",
                                                              quote(clusterName), quote(selected))})};
    }
    return {std::nullopt, Error()};
  }

  std::vector<std::string> problems;
  checkCluster(clusterName, cluster->second, problems);

  // Stands in when the context names no user, giving a configuration without credentials. It is
  // static so that the pointer to it stays valid, and const because calls share it.
  static const KubeconfigUser anonymous;
  const KubeconfigUser* user = &anonymous;
  const std::string& userName = context->second.user;
  if (!userName.empty()) {
    auto found = entries.users.find(userName);
    if (found == entries.users.end()) {
      // The lookup failure is added to any cluster problems instead of returned at once. The user
      // stays anonymous here, but the non-empty list below keeps that from becoming a
      // configuration without credentials.
      problems.push_back(fmt::format("user {} was not found for context {}", quote(userName), quote(selected)));
    } else {
      user = &found->second;
      checkUser(userName, *user, problems);
    }
  }

  if (!problems.empty()) return {std::nullopt, invalidConfiguration(problems)};
  return {makeClientConfig(cluster->second, *user), Error()};
}

}  // namespace rebalancer::kube

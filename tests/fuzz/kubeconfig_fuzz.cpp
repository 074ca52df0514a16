// The kubeconfig decoder and the selection of the client configuration, on
// arbitrary YAML or JSON text. The file may hold tokens and keys: no error
// may repeat a secret planted in it (the dictionary and seeds carry the
// marker "FUZZSECRET").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kube/config/kubeconfig_checks.h"
#include "kube/config/kubeconfig_entries.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

constexpr std::string_view kMarker = "FUZZSECRET";

bool marked(std::string_view s) { return s.find(kMarker) != std::string_view::npos; }

bool absoluteOrEmpty(const std::string& path) { return path.empty() || path[0] == '/'; }

// Whether the marker sits in a place that an error may legitimately name
// (entry names, the server, plug-in settings...), as opposed to a credential.
bool markerInNamedPlaces(const KubeconfigEntries& e) {
  if (marked(e.currentContext)) return true;
  for (const auto& [name, c] : e.clusters) {
    if (marked(name) || marked(c.server) || marked(c.certificateAuthority) || marked(c.tlsServerName) ||
        marked(c.proxyUrl)) {
      return true;
    }
  }
  for (const auto& [name, c] : e.contexts) {
    if (marked(name) || marked(c.cluster) || marked(c.user)) return true;
  }
  for (const auto& [name, u] : e.users) {
    if (marked(name) || marked(u.tokenFile) || marked(u.clientCertificate) || marked(u.clientKey) ||
        marked(u.as) || marked(u.authProviderName)) {
      return true;
    }
    for (const auto& g : u.asGroups) {
      if (marked(g)) return true;
    }
    for (const auto& [k, values] : u.asUserExtra) {
      if (marked(k)) return true;
      for (const auto& v : values) {
        if (marked(v)) return true;
      }
    }
    if (u.exec) {
      const ExecConfig& x = *u.exec;
      if (marked(x.apiVersion) || marked(x.command) || marked(x.installHint) || marked(x.interactiveMode)) {
        return true;
      }
      for (const auto& a : x.args) {
        if (marked(a)) return true;
      }
      for (const auto& [k, v] : x.env) {
        if (marked(k) || marked(v)) return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [entries, err] = decodeKubeconfig(text, "/fuzz/base");
  if (err) {
    // Decoding errors give a position and the kind of problem only.
    FUZZ_CHECK(!err.message().empty());
    FUZZ_CHECK(!marked(err.message()));
    return 0;
  }

  for (const auto& [name, c] : entries.clusters) FUZZ_CHECK(absoluteOrEmpty(c.certificateAuthority));
  for (const auto& [name, u] : entries.users) {
    FUZZ_CHECK(absoluteOrEmpty(u.tokenFile));
    FUZZ_CHECK(absoluteOrEmpty(u.clientCertificate));
    FUZZ_CHECK(absoluteOrEmpty(u.clientKey));
  }

  auto [config, checkErr] = selectClientConfig(entries);
  if (checkErr) {
    FUZZ_CHECK(!config);
    FUZZ_CHECK(checkErr.message().rfind("invalid configuration: ", 0) == 0);
    if (!markerInNamedPlaces(entries)) FUZZ_CHECK(!marked(checkErr.message()));
    return 0;
  }
  if (config) {
    // Only a selected cluster with a server makes a configuration.
    FUZZ_CHECK(!config->host.empty());
    const auto context = entries.contexts.find(entries.currentContext);
    FUZZ_CHECK(context != entries.contexts.end());
    FUZZ_CHECK(entries.clusters.count(context->second.cluster) == 1);
  }
  return 0;
}

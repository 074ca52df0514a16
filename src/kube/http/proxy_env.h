// The proxy choice of a connection: the configured proxy URL, or else the
// HTTPS_PROXY / HTTP_PROXY / NO_PROXY environment (upper case first, then
// lower case). Decided here, so libcurl never reads the environment itself.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "support/environment.h"
#include "support/error.h"
#include "support/result.h"

namespace rebalancer::kube {

struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY or http_proxy
  std::string httpsProxy;  // HTTPS_PROXY or https_proxy
  std::string noProxy;     // NO_PROXY or no_proxy

  static ProxyEnv fromEnvironment(const Environment& env);
};

// The proxy URL for a request to scheme://host:port, "" for a direct
// connection. NO_PROXY entries, comma separated: "*" (everything), an IP
// address, a CIDR range ("10.0.0.0/8", "fd00::/8"), a domain ("example.com"
// matches it and its subdomains, ".example.com" and "*.example.com" only
// subdomains); each may end in ":port" to match that port only.
std::string proxyFromEnv(const ProxyEnv& env, std::string_view scheme, std::string_view host, int port);

// Whether NO_PROXY exempts host:port.
bool noProxyMatches(std::string_view noProxy, std::string_view host, int port);

// The proxy schemes the transport can speak (lower case): http, https and
// socks5. The kubeconfig checks and curlProxyUrl both decide by this.
bool isSupportedProxyScheme(std::string_view scheme);
inline constexpr const char* kSupportedProxySchemes = "http, https or socks5";

// A proxy URL in the form libcurl takes. Accepts the supported schemes
// (names resolved by the proxy, as socks5h); a URL without a scheme is http.
// Errors for other schemes or an unusable URL.
Result<std::string> curlProxyUrl(std::string_view proxyUrl);

}  // namespace rebalancer::kube

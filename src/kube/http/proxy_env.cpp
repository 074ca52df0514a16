/*
 * Picks the proxy for a connection from values read out of the environment, and rewrites a proxy
 * URL into the form handed to libcurl. ProxyEnv::fromEnvironment collects the values; proxyFromEnv
 * takes the URL for the request's scheme from them and drops it when noProxyMatches finds the host
 * exempt. Matching compares addresses as 16-byte values and names as lower-case text, so an entry
 * that is not a range is split into host and port and tried as an address before it counts as a
 * domain. curlProxyUrl works apart from this, on whatever URL it is given.
 */
#include "kube/http/proxy_env.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "support/ascii.h"
#include "support/decimal.h"
#include "support/quote.h"
#include "support/result.h"

namespace rebalancer::kube {

namespace {

// An address as 16 bytes (IPv4 mapped into IPv6) for range checks.
struct Ip {
  unsigned char bytes[16];
  // The mapped bytes alone do not tell the families apart. The flag keeps a range to hosts of its
  // own family and says whether 96 is added to its prefix length.
  bool v4 = false;
};

std::optional<Ip> parseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Ip ip{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memset(ip.bytes, 0, 10);
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes + 12, &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes, &a6, 16);
    return ip;
  }
  return std::nullopt;
}

bool inRange(const Ip& ip, const Ip& net, int prefixBits) {
  for (int i = 0; i < 16 && prefixBits > 0; ++i, prefixBits -= 8) {
    unsigned mask = prefixBits >= 8 ? 0xffu : (0xffu << (8 - prefixBits)) & 0xffu;
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// An entry's port that no connection has: the digits name no port at all.
constexpr int kNoSuchPort = 65536;

// An unusable port must not turn into -1, which means "no port given" and would make the entry
// match on every port. "example.com:70000" yields 65536, so the entry is passed over.
int entryPort(std::string_view digits) {
  const Decimal port = parseDecimal(digits, 0, 65535);
  return port ? static_cast<int>(port.value) : kNoSuchPort;
}

// Splits "host:port" / "[v6]:port" / "v6" into host and port (-1 when none).
std::pair<std::string, int> splitEntryPort(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return {std::string(entry), -1};
    std::string host(entry.substr(1, close - 1));
    std::string_view rest = entry.substr(close + 1);
    if (rest.size() > 1 && rest[0] == ':') return {host, entryPort(rest.substr(1))};
    return {host, -1};
  }
  size_t colon = entry.rfind(':');
  // More than one colon without brackets is taken as an IPv6 address such as "fd00::1", which
  // cannot carry a port here.
  if (colon == std::string_view::npos || entry.find(':') != colon) return {std::string(entry), -1};
  std::string_view port = entry.substr(colon + 1);
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return {std::string(entry), -1};
  }
  if (port.empty()) return {std::string(entry.substr(0, colon)), -1};
  return {std::string(entry.substr(0, colon)), entryPort(port)};
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment(const Environment& vars) {
  auto pick = [&](const char* upper, const char* lowerName) {
    const char* v = vars.get(upper);
    // A variable that is set but empty counts as unset, so the lower-case name still gets its
    // turn.
    if (v == nullptr || *v == '\0') v = vars.get(lowerName);
    return std::string(v ? v : "");
  };
  ProxyEnv env;
  env.httpProxy = pick("HTTP_PROXY", "http_proxy");
  env.httpsProxy = pick("HTTPS_PROXY", "https_proxy");
  env.noProxy = pick("NO_PROXY", "no_proxy");
  return env;
}

bool noProxyMatches(std::string_view noProxy, std::string_view hostIn, int port) {
  std::string host = asciiLower(hostIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::optional<Ip> hostIp = parseIp(host);

  size_t pos = 0;
  while (pos <= noProxy.size()) {
    size_t comma = noProxy.find(',', pos);
    std::string_view raw = noProxy.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // After the last entry pos goes one past the end, which is what ends the loop; an empty list
    // gives one empty entry, skipped below.
    pos = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;

    std::string entry = asciiLower(trimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIp(entry.substr(0, slash));
      if (!net || !hostIp) continue;
      const Decimal bits = parseDecimal(std::string_view(entry).substr(slash + 1), 0, net->v4 ? 32 : 128);
      if (!bits) continue;
      if (net->v4 != hostIp->v4) continue;
      if (inRange(*hostIp, *net, static_cast<int>(net->v4 ? bits.value + 96 : bits.value))) return true;
      continue;
    }

    auto [entryHost, entryPort] = splitEntryPort(entry);
    if (entryPort >= 0 && entryPort != port) continue;
    if (auto entryIp = parseIp(entryHost)) {
      if (hostIp && std::memcmp(entryIp->bytes, hostIp->bytes, 16) == 0) return true;
      continue;
    }
    while (!entryHost.empty() && entryHost.back() == '.') entryHost.pop_back();
    if (entryHost.empty()) continue;
    bool subdomainsOnly = false;
    if (entryHost.rfind("*.", 0) == 0) {
      // Drops only the star: "*.example.com" becomes ".example.com", and the kept dot makes the
      // suffix test below stop at a label boundary.
      entryHost = entryHost.substr(1);
      subdomainsOnly = true;
    } else if (entryHost[0] == '.') {
      subdomainsOnly = true;
    }
    if (subdomainsOnly) {
      if (host.size() > entryHost.size() && host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0) {
        return true;
      }
      continue;
    }
    if (host == entryHost) return true;
    // The character before the suffix must be a dot: for entry "example.com", "a.example.com" has
    // one at index 1 and matches, while "badexample.com" has a 'd' at index 2 and does not.
    if (host.size() > entryHost.size() && host[host.size() - entryHost.size() - 1] == '.' &&
        host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0) {
      return true;
    }
  }
  return false;
}

// The scheme is compared as it stands, so "https" must come in lower case; any other text selects
// the HTTP proxy.
std::string proxyFromEnv(const ProxyEnv& env, std::string_view scheme, std::string_view host, int port) {
  const std::string& proxy = scheme == "https" ? env.httpsProxy : env.httpProxy;
  if (proxy.empty()) return "";
  if (noProxyMatches(env.noProxy, host, port)) return "";
  return proxy;
}

bool isSupportedProxyScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5";
}

Result<std::string> curlProxyUrl(std::string_view proxyUrl) {
  std::string url(trimSpace(proxyUrl));
  if (url.empty()) return {"", Error()};
  std::string scheme;
  if (auto sep = url.find("://"); sep != std::string::npos) {
    scheme = asciiLower(url.substr(0, sep));
    url = url.substr(sep + 3);
  } else {
    scheme = "http";
  }
  // The URL may carry proxy credentials: errors never echo it.
  if (url.empty() || url[0] == '/') return {"", Error("invalid proxy URL: no host")};
  // socks5 proxies are handed the host name, as the usual SOCKS5 dialers do.
  if (!isSupportedProxyScheme(scheme)) {
    return {"", Error("proxyconnect: unsupported proxy scheme " + quote(scheme))};
  }
  // With socks5h libcurl leaves name resolution to the proxy; plain socks5 would resolve the host
  // locally.
  if (scheme == "socks5") return {"socks5h://" + url, Error()};
  return {scheme + "://" + url, Error()};
}

}  // namespace rebalancer::kube

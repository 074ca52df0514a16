/*
 * Checks how proxy settings are read from the environment, how a proxy is picked for a request,
 * and how its URL is rewritten for libcurl. ProxyEnv::fromEnvironment fills the three fields that
 * proxyFromEnv then weighs against scheme, host and port. The no-proxy matching and curlProxyUrl
 * are tested on their own with tables of cases. Everything works on given values, without a
 * connection.
 */
#include "kube/http/proxy_env.h"

#include <gtest/gtest.h>

#include "testing/fixed_environment.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

TEST(ProxyEnv, UpperCaseVariablesWinOverLowerCase) {
  testing_support::FixedEnvironment vars({
      {"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"},
      {"http_proxy", "http://lower:2"},  {"no_proxy", "lower.example"},
      {"NO_PROXY", ""},  // empty counts as unset
  });
  auto env = ProxyEnv::fromEnvironment(vars);
  EXPECT_EQ(env.httpsProxy, "http://upper:1");
  EXPECT_EQ(env.httpProxy, "http://lower:2");
  EXPECT_EQ(env.noProxy, "lower.example");
}

TEST(ProxyEnv, PicksTheProxyBySchemeAndHonoursNoProxy) {
  ProxyEnv env{"http://plain:3128", "http://secure:3128", "internal.example, 10.0.0.0/8"};
  EXPECT_EQ(proxyFromEnv(env, "https", "api.example", 443), "http://secure:3128");
  EXPECT_EQ(proxyFromEnv(env, "http", "api.example", 80), "http://plain:3128");
  EXPECT_EQ(proxyFromEnv(env, "https", "k8s.internal.example", 443), "");
  EXPECT_EQ(proxyFromEnv(env, "https", "10.20.30.40", 6443), "");
  // An https request does not fall back to the http proxy.
  EXPECT_EQ(proxyFromEnv(ProxyEnv{"http://plain:3128", "", ""}, "https", "api.example", 443), "");
}

TEST(ProxyEnv, NoProxyEntries) {
  struct Case {
    std::string noProxy, host;
    int port;
    bool bypass;
  } cases[] = {
      {"*", "anything.example", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {".example.com", "example.com", 443, false},
      {".example.com", "api.example.com", 443, true},
      {"*.example.com", "api.example.com", 443, true},
      {"*.example.com", "example.com", 443, false},
      {"EXAMPLE.com", "Api.Example.COM", 443, true},
      {"example.com:6443", "example.com", 6443, true},
      {"example.com:6443", "example.com", 443, false},
      {"10.0.0.0/8", "10.255.1.2", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/24", "192.168.1.77", 443, true},
      {"192.168.1.0/24", "192.168.2.77", 443, false},
      {"192.168.1.0/24", "example.com", 443, false},
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"10.1.2.3", "10.1.2.4", 443, false},
      {"10.1.2.3:443", "10.1.2.3", 6443, false},
      {"fd00::/8", "fd12::1", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"::1", "::1", 443, true},
      {"[::1]:443", "::1", 443, true},
      {" foo.example , bar.example ", "bar.example", 443, true},
      {"10.0.0.0/8", "10.0.0.1", 443, true},
      {"not-a-range/99", "10.0.0.1", 443, false},
      {"10.0.0.0/33", "10.0.0.1", 443, false},
      {"10.0.0.0/0008", "10.0.0.1", 443, true},
      {"10.0.0.0/99999999999999999999", "10.0.0.1", 443, false},
      // A port past any int names no port: it matches none, whatever the digits wrap to.
      {"example.com:4294967739", "example.com", 443, false},
      {"example.com:18446744073709552059", "example.com", 443, false},
      {"[::1]:4294967739", "::1", 443, false},
      {"example.com:65536", "example.com", 0, false},
      {"", "example.com", 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.noProxy, c.host, c.port), c.bypass) << c.noProxy << " vs " << c.host << ":" << c.port;
  }
}

TEST(ProxyEnv, ProxyUrlsInLibcurlForm) {
  // A URL without a scheme is taken as http. In libcurl, socks5h leaves name lookup to the proxy,
  // while socks5 resolves locally. An unsupported scheme gives an error and no URL.
  struct Case {
    std::string in, out, err;
  } cases[] = {
      {"", "", ""},
      {"http://proxy:3128", "http://proxy:3128", ""},
      {"https://proxy:443", "https://proxy:443", ""},
      {"proxy:3128", "http://proxy:3128", ""},
      // The SOCKS5 proxy resolves the server's name.
      {"socks5://127.0.0.1:1080", "socks5h://127.0.0.1:1080", ""},
      {"SOCKS5://127.0.0.1:1080", "socks5h://127.0.0.1:1080", ""},
      {"ftp://proxy:21", "", "proxyconnect: unsupported proxy scheme \"ftp\""},
      {"socks4://proxy:1080", "", "proxyconnect: unsupported proxy scheme \"socks4\""},
  };
  for (const auto& c : cases) {
    auto [url, err] = curlProxyUrl(c.in);
    EXPECT_EQ(url, c.out) << c.in;
    EXPECT_EQ(err.message(), c.err) << c.in;
  }
}

}  // namespace

/*
 * Checks how server address text is split into scheme, host, port and path, and which text is
 * refused. Both tests are tables whose rows go through parseServerUrl, which hands back a URL and
 * an error together. An accepted row fixes the separate parts and the base rebuilt from them,
 * while a rejected row fixes the whole message.
 */
#include "kube/http/server_url.h"

#include <gtest/gtest.h>

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

TEST(ServerUrl, AcceptsUrlsAndBareHosts) {
  struct Case {
    std::string text, scheme, host, hostPort;
    int port;
    std::string path, base;
  } cases[] = {
      {"https://10.0.0.1:6443", "https", "10.0.0.1", "10.0.0.1:6443", 6443, "", "https://10.0.0.1:6443"},
      {"https://example.com", "https", "example.com", "example.com", 443, "", "https://example.com"},
      {"HTTPS://example.com/", "https", "example.com", "example.com", 443, "", "https://example.com"},
      {"https://lb.example/k8s/clusters/c-1/", "https", "lb.example", "lb.example", 443, "/k8s/clusters/c-1",
       "https://lb.example/k8s/clusters/c-1"},
      {"https://[::1]:8443", "https", "::1", "[::1]:8443", 8443, "", "https://[::1]:8443"},
      // Without a scheme a server counts as plain http.
      {"example:8080", "http", "example", "example:8080", 8080, "", "http://example:8080"},
      {"1.2.3.4:6443", "http", "1.2.3.4", "1.2.3.4:6443", 6443, "", "http://1.2.3.4:6443"},
      {"example.com", "http", "example.com", "example.com", 80, "", "http://example.com"},
      {"example.com/", "http", "example.com", "example.com", 80, "", "http://example.com"},
  };
  for (const auto& c : cases) {
    auto [url, err] = parseServerUrl(c.text);
    // A rejected row ends the test here, because the checks below mean nothing without a parsed
    // URL.
    ASSERT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(url.scheme, c.scheme) << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.hostPort, c.hostPort) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.path, c.path) << c.text;
    EXPECT_EQ(url.base(), c.base) << c.text;
  }
}

TEST(ServerUrl, RejectsWithTheParsersMessage) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"example.com/api", "host must be a URL or a host:port pair: \"example.com/api\""},
      {"https://a b:443", "parse \"https://a b:443\": invalid character \" \" in host name"},
      {"https://example.com:64x3", "parse \"https://example.com:64x3\": invalid port \":64x3\" after host"},
      {"https://[::1:443", "parse \"https://[::1:443\": missing ']' in host"},
      {"https://exa%zzmple", "parse \"https://exa%zzmple\": invalid URL escape \"%zz\""},
      {"https://example.com/\n", "parse \"https://example.com/\\n\": net/url: invalid control character in URL"},
      {"", "host must be a URL or a host:port pair"},
      {"ftp://example.com", "unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto [url, err] = parseServerUrl(c.text);
    ASSERT_TRUE(err) << c.text;
    // The text is compared whole, so rewording a message breaks its row. Quoted input is escaped:
    // a newline comes back as a backslash and an "n".
    EXPECT_EQ(err.message(), c.message) << c.text;
  }
}

}  // namespace

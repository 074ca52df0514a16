// What the transport needs of the libcurl it is linked with, whether Debian's
// shared one or the static one built for the release (cmake/static_deps.cmake).
// The features are used elsewhere against real peers; the CA defaults are not:
// a kubeconfig without a CA must still be checked against the system roots.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LibcurlBuild, HasWhatTheTransportUses) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);

  EXPECT_STREQ(info->cainfo, "/etc/ssl/certs/ca-certificates.crt") << "system roots for a kubeconfig without a CA";
  EXPECT_STREQ(info->capath, "/etc/ssl/certs");
  // The HTTP/2 health check reads the connection's SSL object.
  EXPECT_NE(std::string(info->ssl_version).find("OpenSSL"), std::string::npos) << info->ssl_version;

  struct Feature {
    int bit;
    const char* what;
  };
  const Feature features[] = {
      {CURL_VERSION_SSL, "TLS"},
      {CURL_VERSION_HTTP2, "HTTP/2"},
      {CURL_VERSION_HTTPS_PROXY, "HTTPS proxies"},
      {CURL_VERSION_ASYNCHDNS, "name lookups that time out and can be abandoned"},
      {CURL_VERSION_THREADSAFE, "initialisation from any thread"},
  };
  for (const auto& f : features) EXPECT_TRUE(info->features & f.bit) << f.what;

  bool http = false, https = false;
  for (const char* const* p = info->protocols; *p != nullptr; ++p) {
    http = http || std::string(*p) == "http";
    https = https || std::string(*p) == "https";
  }
  EXPECT_TRUE(http && https);
}

}  // namespace

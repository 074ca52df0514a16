// Address-like texts from the kubeconfig, the environment and the server's
// headers: the server URL, a proxy URL, NO_PROXY against a host, and a
// Retry-After value. Input: the fields separated by NUL bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "kube/client/retry_policy.h"
#include "kube/http/proxy_env.h"
#include "kube/http/server_url.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void checkServer(std::string_view text) {
  auto [url, err] = parseServerUrl(text);
  if (err) {
    FUZZ_CHECK(!err.message().empty());
    return;
  }
  FUZZ_CHECK(url.scheme == "http" || url.scheme == "https");
  FUZZ_CHECK(url.port >= 0 && url.port <= 65535);  // ":0" is a valid, if useless, port
  FUZZ_CHECK(url.path.empty() || (url.path[0] == '/' && url.path.back() != '/'));
  // The base that requests are built on reads back as the same address.
  auto [again, againErr] = parseServerUrl(url.base());
  FUZZ_CHECK(!againErr);
  FUZZ_CHECK(again.scheme == url.scheme && again.host == url.host && again.hostPort == url.hostPort &&
             again.port == url.port && again.path == url.path);
}

// Seeds and the dictionary put this in a proxy URL's user information.
constexpr std::string_view kMarker = "FUZZSECRET";

void checkProxy(std::string_view text) {
  auto [curlUrl, err] = curlProxyUrl(text);
  if (err) {
    // The scheme is named on purpose; anything after it is never repeated.
    const size_t schemeEnd = text.find("://");
    const size_t marker = text.find(kMarker);
    if (marker != std::string_view::npos && (schemeEnd == std::string_view::npos || marker > schemeEnd)) {
      FUZZ_CHECK(err.message().find(kMarker) == std::string::npos);
    }
    return;
  }
  FUZZ_CHECK(curlUrl.empty() || startsWith(curlUrl, "http://") || startsWith(curlUrl, "https://") ||
             startsWith(curlUrl, "socks5h://"));
}

void checkNoProxy(std::string_view noProxy, std::string_view host, int port) {
  const bool match = noProxyMatches(noProxy, host, port);
  (void)match;
  FUZZ_CHECK(noProxyMatches("*", host, port));
  // A host named exactly is exempt (entries are trimmed, so no white space).
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7f && std::string_view(",:/[]*").find(c) == std::string_view::npos;
  });
  if (!host.empty() && plain && host[0] != '.') {
    FUZZ_CHECK(noProxyMatches(host, host, port));
    FUZZ_CHECK(noProxyMatches(std::string("x.invalid,") + std::string(host), host, port));
  }
}

void checkRetryAfter(std::string_view text) {
  const auto wait = parseRetryAfter(text);
  if (!wait) return;
  FUZZ_CHECK(wait->count() >= 0);
  const std::string plain = std::to_string(wait->count());
  const auto again = parseRetryAfter(std::string_view(plain));
  FUZZ_CHECK(again && *again == *wait);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (fields.size() < 4) {
    const size_t end = input.find('\0', start);
    fields.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  fields.resize(4);

  checkServer(input);
  checkServer(fields[0]);
  checkProxy(fields[1].empty() ? input : fields[1]);
  const int port = size > 0 ? 1 + data[size - 1] * 251 : 443;
  checkNoProxy(fields[2], fields[3].empty() ? fields[0] : fields[3], port);
  checkRetryAfter(input);
  return 0;
}

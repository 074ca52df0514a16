// The API server's address, from the "server" text of the configuration: a
// URL ("https://host:6443/prefix") or a bare host[:port] that counts as http.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "support/error.h"
#include "support/result.h"

namespace rebalancer::kube {

struct ServerUrl {
  std::string scheme;    // "http" or "https", lower case
  std::string host;      // name or address, without IPv6 brackets
  std::string hostPort;  // as in the URL's authority: "example:6443", "[::1]:443", "example"
  int port = 0;          // explicit port, else 80 / 443 by scheme
  std::string path;      // the URL's own path without a trailing '/', "" for none

  // scheme://hostPort + path; the base that API paths are appended to.
  std::string base() const { return scheme + "://" + hostPort + path; }
};

// Parses and checks the server text. Errors: the URL parser's message
// ("parse \"http://a b\": invalid character \" \" in host name"), or
// "host must be a URL or a host:port pair: %q" for a bare host with a path.
Result<ServerUrl> parseServerUrl(std::string_view text);

}  // namespace rebalancer::kube

#include "kube/http/server_url.h"

#include <cctype>
#include <tuple>

#include "support/decimal.h"
#include "support/quote.h"
#include "support/result.h"

namespace rebalancer::kube {

namespace {

struct RawUrl {
  std::string scheme;
  std::string authority;  // between "//" and the path; empty when no "//"
  bool hasAuthority = false;
  std::string path;       // path, or the opaque part after "scheme:"
};

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string parseError(std::string_view url, const std::string& reason) {
  return "parse " + quote(url) + ": " + reason;
}

// Checks %XX escapes; returns the first bad one ("%zz"), or "".
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The bounds test comes first so that a cut-off escape is never read past the end; "%4" at the
    // end is returned as those two characters, since substr stops there.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::string(s.substr(i, 3));
    i += 2;
  }
  return "";
}

// '%' passes here because splitAuthority runs badEscape over the host afterwards.
bool hostCharAllowed(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '<': case '>': case '"': case '%':
      return true;
    default:
      return false;
  }
}

// Splits a URL the way a general URL parser does and reports its errors.
std::pair<RawUrl, std::string> splitUrl(std::string_view url) {
  RawUrl raw;
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return {raw, parseError(url, "net/url: invalid control character in URL")};
    }
  }
  // The fragment goes before the query is looked for, so a '?' behind the '#' is not taken as the
  // start of one. Neither part reaches the result.
  std::string_view rest = url;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  // Scheme: a letter, then letters, digits, '+', '-' or '.', up to ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return {raw, parseError(url, "missing protocol scheme")};
      raw.scheme = std::string(rest.substr(0, i));
      for (auto& ch : raw.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  // "localhost:6443" arrives here with scheme "localhost" and rest "6443". It is no error, but
  // hasAuthority stays false, which is how the caller knows to read it again.
  if (!raw.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    raw.path = std::string(rest);  // opaque, as in "localhost:6443"
    return {raw, ""};
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    raw.hasAuthority = true;
    // Without a slash the count is npos, and substr then takes the whole rest.
    raw.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (raw.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return {raw, parseError(url, "first path segment in URL cannot contain colon")};
    }
  }
  if (auto bad = badEscape(rest); !bad.empty()) {
    return {raw, parseError(url, "invalid URL escape " + quote(bad))};
  }
  raw.path = std::string(rest);
  return {raw, ""};
}

// host has no brackets, for use as a bare name or address; hostPort keeps them, as
// ServerUrl::base() puts it back into a URL.
struct HostPort {
  std::string host;
  std::string hostPort;
  std::string port;  // digits, or empty
};

std::pair<HostPort, std::string> splitAuthority(std::string_view url, std::string_view authority) {
  HostPort hp;
  // User information is cut at the last '@', so it gets into neither host nor hostPort:
  // "user:pw@example:6443" leaves "example:6443".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  hp.hostPort = std::string(authority);
  std::string_view portPart;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {hp, parseError(url, "missing ']' in host")};
    hp.host = std::string(authority.substr(1, close - 1));
    // Whatever follows the bracket must be empty or a port; "[::1]x" fails the ':' test below.
    portPart = authority.substr(close + 1);
  } else {
    size_t colon = authority.rfind(':');
    hp.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portPart = authority.substr(colon);
  }
  // portPart still has its colon. A lone ":" passes and leaves port empty, so "example:" gets the
  // scheme's default port.
  if (!portPart.empty()) {
    bool ok = portPart[0] == ':';
    for (size_t i = 1; ok && i < portPart.size(); ++i) {
      ok = std::isdigit(static_cast<unsigned char>(portPart[i])) != 0;
    }
    if (!ok) return {hp, parseError(url, "invalid port " + quote(portPart) + " after host")};
    hp.port = std::string(portPart.substr(1));
  }
  for (char c : hp.host) {
    if (!hostCharAllowed(c)) {
      return {hp, parseError(url, "invalid character " + quote(std::string(1, c)) + " in host name")};
    }
  }
  if (auto bad = badEscape(hp.host); !bad.empty()) {
    return {hp, parseError(url, "invalid URL escape " + quote(bad))};
  }
  return {hp, ""};
}

}  // namespace

Result<ServerUrl> parseServerUrl(std::string_view text) {
  ServerUrl out;
  if (text.empty()) return {out, Error("host must be a URL or a host:port pair")};

  // A full URL is taken as it is; anything else (a bare "host:port" parses
  // as an opaque URL, "1.2.3.4:6443" not at all) is read again as an http URL.
  auto [raw, err] = splitUrl(text);
  // Something that says it is a URL gets that URL's own error.
  if (!err.empty() && text.find("://") != std::string_view::npos) return {out, Error(err)};
  bool bare = !err.empty() || raw.scheme.empty() || !raw.hasAuthority || raw.authority.empty();
  std::string full(text);
  if (bare) {
    full = "http://" + std::string(text);
    std::tie(raw, err) = splitUrl(full);
    if (!err.empty()) return {out, Error(err)};
    // Only a bare host is refused a path; a single trailing slash is let through and removed at
    // the end.
    if (!raw.path.empty() && raw.path != "/") {
      return {out, Error("host must be a URL or a host:port pair: " + quote(text))};
    }
  }
  auto [hp, hostErr] = splitAuthority(full, raw.authority);
  if (!hostErr.empty()) return {out, Error(hostErr)};
  if (raw.scheme != "http" && raw.scheme != "https") {
    return {out, Error("unsupported protocol scheme " + quote(raw.scheme))};
  }
  if (hp.host.empty()) return {out, Error("no Host in request URL")};

  out.scheme = raw.scheme;
  out.host = hp.host;
  out.hostPort = hp.hostPort;
  if (!hp.port.empty()) {
    const Decimal port = parseDecimal(hp.port, 0, 65535);
    // splitAuthority let only digits through, so what fails here is the range, as with ":70000".
    if (!port) return {out, Error(parseError(full, "invalid port " + quote(":" + hp.port) + " after host"))};
    out.port = static_cast<int>(port.value);
  } else {
    out.port = out.scheme == "https" ? 443 : 80;
  }
  // API paths begin with '/', so a slash kept here would be doubled when they are appended.
  // "/prefix/" becomes "/prefix", and "/" becomes empty.
  out.path = raw.path;
  while (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
  return {out, Error()};
}

}  // namespace rebalancer::kube

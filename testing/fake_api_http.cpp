/*
 * Holds the request and response plumbing for the fake API server's handlers. Answers go out
 * through sendJson, which sendStatus also uses for error bodies. The readers of parameters,
 * numbers and booleans return nullopt for what is absent or malformed, so a handler can tell that
 * from a real value.
 */
#include "testing/fake_api_http.h"

#include <charconv>

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace fake::detail {

void sendJson(httplib::Response& res, int code, const std::string& body) {
  res.status = code;
  res.set_header("Cache-Control", "no-cache, private");
  res.set_content(body, "application/json");
}

void sendJson(httplib::Response& res, int code, std::string&& body) {
  res.status = code;
  res.set_header("Cache-Control", "no-cache, private");
  res.body = std::move(body);
  // set_header adds a header beside an existing one of the same name, so the old type is removed
  // first.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "application/json");
}

void sendStatus(httplib::Response& res, int code, std::string_view reason, std::string_view message,
                std::string_view details) {
  sendJson(res, code, statusJson(code, reason, message, details));
}

// A parameter that is present without a value gives an empty string, not nullopt.
std::optional<std::string> param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<int64_t> parseInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not fit, so the end pointer is compared too:
  // "12x" is refused, as are a leading "+", spaces and values beyond 64 bits.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string percentDecode(std::string_view s) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands: "%2" and "%zz" come out
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> pathSegments(std::string_view rawPath) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!rawPath.empty() && rawPath[0] == '/') i = 1;
  // The bound includes the end of the path, so a trailing slash yields an empty last segment:
  // "/a/" gives {"a", ""}.
  while (i <= rawPath.size()) {
    size_t j = rawPath.find('/', i);
    if (j == std::string_view::npos) j = rawPath.size();
    out.push_back(percentDecode(rawPath.substr(i, j - i)));
    i = j + 1;
  }
  if (out.size() == 1 && out[0].empty()) out.clear();  // "/"
  return out;
}

std::string base64Decode(std::string_view s) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    size_t v = alphabet.find(c);
    // A character outside the alphabet discards what was decoded so far; the caller sees the same
    // empty result as for empty input.
    if (v == std::string_view::npos) return "";
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // Bits left over at the end are dropped: "TQ==" carries 12, of which 8 make "M" and 4 go
    // unused.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace fake::detail

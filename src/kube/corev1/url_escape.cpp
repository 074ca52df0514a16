#include "kube/corev1/url_escape.h"

namespace rebalancer::kube {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

std::string escapeUnreserved(std::string_view text, bool escapeDots) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c) && !(escapeDots && c == '.')) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view segment) {
  // A bare "." or ".." would be resolved away by URL normalisation (curl does
  // it unless told not to); encoded dots are left alone and decoded by the
  // server as a plain name.
  const bool dotSegment = segment == "." || segment == "..";
  return escapeUnreserved(segment, dotSegment);
}

std::string escapeQueryValue(std::string_view value) { return escapeUnreserved(value, false); }

}  // namespace rebalancer::kube

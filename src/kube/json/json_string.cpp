/*
 * Decodes the raw body of a JSON string in one pass from left to right, copying ordinary bytes and
 * replacing each escape where it stands. A failure returns at once and leaves the text decoded so
 * far in the output, so the output counts only when the result is true.
 */
#include "kube/json/json_string.h"

#include "support/utf8.h"

namespace rebalancer::kube {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool readHex4(std::string_view s, size_t pos, char32_t& out) {
  if (pos + 4 > s.size()) return false;
  char32_t v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    const int h = hexValue(s[i]);
    if (h < 0) return false;
    v = v * 16 + static_cast<char32_t>(h);
  }
  out = v;
  return true;
}

}  // namespace

bool unescapeJsonString(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= raw.size()) return false;
    const char e = raw[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t cp;
        if (!readHex4(raw, i, cp)) return false;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low half alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low;
          if (i + 1 >= raw.size() || raw[i] != '\\' || raw[i + 1] != 'u' || !readHex4(raw, i + 2, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace rebalancer::kube

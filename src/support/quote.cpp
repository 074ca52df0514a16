/*
 * Wraps text in double quotes and escapes what would not print, taking one decoded code point at a
 * time. Each pass removes the bytes it handled, one for a malformed byte and the decoded length
 * otherwise.
 */
#include "support/quote.h"

#include "support/utf8.h"

namespace rebalancer {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest hex digit first: 0x1b with two digits starts at shift 4 and gives "1b".
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t cp = 0;
    size_t len = decodeUtf8(text, cp);
    if (len == 0) {
      // A byte that is not part of well-formed UTF-8 is shown as itself, in hex.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintableCodePoint(cp)) {
      out.append(text.substr(0, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x80) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace rebalancer

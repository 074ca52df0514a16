/*
 * Writes and reads the continue tokens of paged lists. encodeContinue puts the list version and
 * the start key into a small JSON object and encodes it as URL-safe base64; decodeContinue
 * reverses this, checking the base64, the JSON, the format version and the list version in that
 * order. The first check that fails fills `error` and leaves the other fields at their defaults.
 */
#include "testing/fake_api_continue.h"

#include <cstring>

#include <simdjson.h>

#include "testing/fake_api_objects.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace fake::detail {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64Url(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over become two or three characters with no padding: "M" (77) gives the
  // indexes 19 and 16, so "TQ".
  if (in.size() - i == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Returns false with the offending input offset on bad data.
bool unbase64Url(const std::string& in, std::string& out, size_t& badAt) {
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // strchr also finds the terminating zero of the alphabet, so a zero byte in the input has to
    // be refused before the search.
    const char* p = in[i] ? std::strchr(kAlphabet, in[i]) : nullptr;
    if (!p) {
      badAt = i;
      return false;
    }
    // Old bits run off the top of the unsigned accumulator harmlessly, as at most the lowest 12
    // are still needed.
    acc = (acc << 6) | uint32_t(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A single character beyond a group of four carries just 6 bits, too few for a byte. A token of
  // 5 characters reports offset 4.
  if (in.size() % 4 == 1) {
    badAt = in.size() - 1;
    return false;
  }
  return true;
}

}  // namespace

std::string encodeContinue(int64_t rv, const std::string& lastKey) {
  std::string start = lastKey;
  // The key plus a zero byte is the smallest string that sorts after the key, so a list from the
  // first key >= start skips "node-1" itself but keeps "node-10".
  start.push_back('\0');
  std::string json = "{\"v\":\"meta.k8s.io/v1\",\"rv\":" + std::to_string(rv) + ",\"start\":" + quoteJsonString(start) + "}";
  return base64Url(json);
}

ContinuePoint decodeContinue(const std::string& token) {
  ContinuePoint cp;
  std::string json;
  size_t badAt = 0;
  if (!unbase64Url(token, json, badAt)) {
    cp.error = "continue key is not valid: illegal base64 data at input byte " + std::to_string(badAt);
    return cp;
  }
  simdjson::ondemand::parser parser;
  // simdjson reads beyond the end of its input, so the text is copied into a buffer with the
  // padding it needs.
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  std::string_view v, start;
  int64_t rv = 0;
  if (parser.iterate(padded).get(doc) || doc["v"].get_string().get(v) || doc["rv"].get_int64().get(rv) ||
      doc["start"].get_string().get(start)) {
    cp.error = "continue key is not valid: the encoded continue key could not be decoded";
    return cp;
  }
  if (v != "meta.k8s.io/v1") {
    cp.error = "continue key is not valid: server does not recognize this encoded version";
    return cp;
  }
  if (rv <= 0) {
    cp.error = "continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)";
    return cp;
  }
  cp.rv = rv;
  // The view points into the parser's buffer, which ends with this function, so the key is copied
  // out.
  cp.start = std::string(start);
  return cp;
}

}  // namespace fake::detail

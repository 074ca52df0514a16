// List continue tokens: unpadded URL-safe base64 of
// {"v":"meta.k8s.io/v1","rv":<list rv>,"start":"<last name>\u0000"},
// the shape the real server hands out, so clients treat it as opaque.
#pragma once

#include <cstdint>
#include <string>

namespace fake::detail {

std::string encodeContinue(int64_t rv, const std::string& lastKey);

struct ContinuePoint {
  int64_t rv = 0;
  std::string start;  // list from the first key >= start
  std::string error;  // "" when the token was valid
};
ContinuePoint decodeContinue(const std::string& token);

}  // namespace fake::detail

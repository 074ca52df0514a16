// TokenSource: the bearer token read from a token file, held for 50 seconds
// (60 s less a 10 s margin) and then read again on the next use. A failed
// re-read keeps the token already held and reports "Unable to rotate token".
#pragma once

#include <string>
#include <utility>

#include "cluster/clock.h"
#include "support/error.h"

class TokenSource {
 public:
  // initialToken may be empty; the file is then read on first use.
  TokenSource(std::string path, std::string initialToken, Clock& clock = Clock::real());

  // The token to send now; an error only when no token has ever been read.
  std::pair<std::string, Error> token();
};

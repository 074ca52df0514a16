// TokenSource: the bearer token read from a token file, held for 50 seconds
// (60 s less a 10 s margin) and then read again on the next use. A failed
// re-read keeps the token already held and reports "Unable to rotate token".
#pragma once

#include <string>
#include <utility>

#include "support/clock.h"
#include "support/error.h"
#include "support/mutex.h"
#include "support/result.h"

namespace rebalancer::kube {

// Thread-safe (one thread re-reads the file while the others keep the held
// token). The clock must outlive it.
class TokenSource {
 public:
  // initialToken may be empty; the file is then read on first use.
  TokenSource(std::string path, std::string initialToken, Clock& clock = Clock::real());

  // The token to send now; an error only when no token has ever been read.
  Result<std::string> token() EXCLUDES(mu_);

  // How long a token read from the file is used before the file is read again.
  static constexpr Clock::Duration kHoldFor = std::chrono::seconds(50);

 private:
  const std::string path_;
  Clock& clock_;

  Mutex mu_;
  std::string token_ GUARDED_BY(mu_);          // empty until a token has been read
  Clock::TimePoint lastRead_ GUARDED_BY(mu_);  // last read of the file, successful or not
  bool refreshing_ GUARDED_BY(mu_) = false;    // a thread is re-reading the file now
};

// Reads a token file: its content without surrounding white space. Fails when
// the file cannot be read or holds no token. Errors name only the path.
Result<std::string> readTokenFile(const std::string& path);

}  // namespace rebalancer::kube

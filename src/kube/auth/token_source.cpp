#include "kube/auth/token_source.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/ascii.h"
#include "support/diag.h"
#include "support/file_contents.h"
#include "support/quote.h"
#include "support/result.h"

namespace rebalancer::kube {

namespace {

// A service-account token is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxTokenFileBytes = 1 << 20;

Error readFailed(const std::string& path, std::string_view reason) {
  return Error(fmt::format("failed to read token file {}: {}", quote(path), reason));
}

}  // namespace

Result<std::string> readTokenFile(const std::string& path) {
  auto [content, err] = readFileContents(path, kMaxTokenFileBytes);
  if (err) return {"", readFailed(path, err.message())};
  std::string token(trimSpace(content));
  // Wipe the untrimmed copy: it held the token too.
  std::fill(content.begin(), content.end(), '\0');
  if (token.empty()) return {"", Error(fmt::format("read empty token from file {}", quote(path)))};
  return {std::move(token), Error()};
}

TokenSource::TokenSource(std::string path, std::string initialToken, Clock& clock)
    : path_(std::move(path)), clock_(clock), token_(std::move(initialToken)) {
  // A token handed in was just read from the file by whoever built the configuration.
  if (!token_.empty()) lastRead_ = clock_.now();
}

Result<std::string> TokenSource::token() {
  MutexLock lock(mu_);
  auto now = clock_.now();

  if (token_.empty()) {
    // Nothing to fall back on: every caller needs this read, so it may as
    // well happen under the lock.
    auto [fresh, err] = readTokenFile(path_);
    if (err) return {"", err};
    token_ = std::move(fresh);
    lastRead_ = now;
    return {token_, Error()};
  }

  // While one thread re-reads the file, the others go on with the old token.
  if (now - lastRead_ <= kHoldFor || refreshing_) return {token_, Error()};

  refreshing_ = true;
  // A failed attempt counts as a read too, so a broken file is retried (and
  // reported) once per hold period rather than on every request.
  lastRead_ = now;
  lock.unlock();
  auto [fresh, err] = readTokenFile(path_);
  lock.lock();
  refreshing_ = false;
  if (!err) {
    token_ = std::move(fresh);
    return {token_, Error()};
  }
  std::string held = token_;
  lock.unlock();
  diag::error(fmt::format("Unable to rotate token: {}", err.message()));
  return {std::move(held), Error()};
}

}  // namespace rebalancer::kube

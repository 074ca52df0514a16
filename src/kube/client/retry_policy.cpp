/*
 * Decides which HTTP answers may be retried and how long to wait. parseRetryAfter reads the
 * server's own delay, while RetryBackoff keeps a separate, growing pause between calls of
 * onResponse. Both the header and the environment settings go through wholeNumber, so they accept
 * the same number format and range.
 */
#include "kube/client/retry_policy.h"

#include <cstdint>
#include <string>

#include "support/decimal.h"

namespace rebalancer::kube {

namespace {

// A decimal integer with an optional sign, as a whole number; nullopt otherwise.
// Eighteen digits at most, so that two of them still add up within 64 bits.
std::optional<int64_t> wholeNumber(std::string_view s) {
  constexpr int64_t kMost = 999'999'999'999'999'999;
  const Decimal n = parseDecimal(s, -kMost, kMost, Sign::Allowed);
  if (!n) return std::nullopt;
  return n.value;
}

}  // namespace

bool isRetryableStatus(long status) { return status == 429 || status >= 500; }

std::optional<std::chrono::seconds> parseRetryAfter(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto n = wholeNumber(*value);
  if (!n) return std::nullopt;
  // A negative delay counts as zero rather than as unreadable: with "-5" decideReplay still gets a
  // value and retries, where nullopt would end the retries.
  return std::chrono::seconds(*n < 0 ? 0 : *n);
}

RetryBackoff::Settings RetryBackoff::fromEnvironment(const Environment& env) {
  Settings s;
  const char* base = env.get("KUBE_CLIENT_BACKOFF_BASE");
  const char* cap = env.get("KUBE_CLIENT_BACKOFF_DURATION");
  auto b = wholeNumber(base ? base : "");
  auto c = wholeNumber(cap ? cap : "");
  if (!b || !c) return s;
  s.base = std::chrono::seconds(*b < 0 ? 0 : *b);
  s.cap = std::chrono::seconds(*c < 0 ? 0 : *c);
  s.enabled = true;
  return s;
}

std::chrono::seconds RetryBackoff::onResponse(bool failedWithRetryableStatus) {
  if (!settings_.enabled || !failedWithRetryableStatus) {
    current_ = std::chrono::seconds(0);
    return current_;
  }
  if (current_.count() == 0) {
    current_ = settings_.base;
  } else {
    current_ *= 2;
  }
  // With base 3 and cap 10 the pauses run 3, 6, 10, 10. Clamping on each call also keeps the next
  // doubling small: a cap of at most eighteen digits doubles within 64 bits.
  if (current_ > settings_.cap) current_ = settings_.cap;
  return current_;
}

}  // namespace rebalancer::kube

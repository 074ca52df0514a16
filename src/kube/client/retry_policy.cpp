#include "kube/client/retry_policy.h"

#include <cctype>
#include <cstdint>
#include <string>

namespace rebalancer::kube {

namespace {

// A decimal integer with an optional sign, as a whole number; nullopt otherwise.
std::optional<int64_t> wholeNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace

bool isRetryableStatus(long status) { return status == 429 || status >= 500; }

std::optional<std::chrono::seconds> parseRetryAfter(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto n = wholeNumber(*value);
  if (!n) return std::nullopt;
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
  if (current_ > settings_.cap) current_ = settings_.cap;
  return current_;
}

}  // namespace rebalancer::kube

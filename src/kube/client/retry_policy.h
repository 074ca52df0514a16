// When a request is tried again: 429 or 5xx answers with a whole-second
// Retry-After, at most 10 times, with an optional extra backoff pause taken
// from KUBE_CLIENT_BACKOFF_BASE / KUBE_CLIENT_BACKOFF_DURATION.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "support/environment.h"

namespace rebalancer::kube {

inline constexpr int kMaxRetries = 10;

// Status codes whose Retry-After is honoured.
bool isRetryableStatus(long status);

// A Retry-After value holding a whole number of seconds; nullopt otherwise
// (an HTTP date, a fraction, garbage, a missing header).
std::optional<std::chrono::seconds> parseRetryAfter(std::optional<std::string_view> value);

// The extra pause before retries: base after the request's first 429/5xx,
// doubling with each further one up to cap; anything else clears it.
class RetryBackoff {
 public:
  struct Settings {
    std::chrono::seconds base{0};
    std::chrono::seconds cap{0};
    bool enabled = false;
  };
  // Both variables whole numbers: enabled; otherwise no pause at all.
  static Settings fromEnvironment(const Environment& env);

  explicit RetryBackoff(Settings settings) : settings_(settings) {}

  // Records one outcome of the request; returns the pause to take before
  // the next attempt (zero when disabled or cleared).
  std::chrono::seconds onResponse(bool failedWithRetryableStatus);

 private:
  Settings settings_;
  std::chrono::seconds current_{0};
};

}  // namespace rebalancer::kube

// Error: the failure half of a (value, error) result. An empty Error means
// success; otherwise it holds the message text that callers log or wrap.
// It cannot be dropped unseen ([[nodiscard]]): a caller that has nothing to
// do on failure says so with (void).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace rebalancer {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  explicit operator bool() const { return message_.has_value(); }
  const std::string& message() const {
    static const std::string none;
    return message_ ? *message_ : none;
  }

 private:
  std::optional<std::string> message_;
};

}  // namespace rebalancer

// Error: the failure half of a (value, error) result. An empty Error means
// success; otherwise it holds the message text that callers log or wrap.
#pragma once

#include <optional>
#include <string>
#include <utility>

class Error {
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

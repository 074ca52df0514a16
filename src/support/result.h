// Result: a value together with the error of the call that made it, read at
// once: `auto [value, err] = f(); if (err) ...`. Like Error, it cannot be
// dropped unseen ([[nodiscard]]), which a std::pair would allow.
#pragma once

#include "support/error.h"

namespace rebalancer {

template <class T, class E = Error>
struct [[nodiscard]] Result {
  T value;
  E err;
};

}  // namespace rebalancer

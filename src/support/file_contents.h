// Reads a whole (small) file, with errors in the system's words
// ("open /p: permission denied", "read /p: is a directory").
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "support/error.h"
#include "support/result.h"

namespace rebalancer {

// Fails with "read <path>: file is larger than <n> bytes" beyond maxBytes,
// so a wrong path cannot make us hold an unbounded amount of memory.
Result<std::string> readFileContents(const std::string& path, size_t maxBytes);

}  // namespace rebalancer

// Times as the API server writes them: RFC 3339, UTC, to the second.
#pragma once

#include <chrono>
#include <string>

namespace fakecluster {

// 2024-05-01T12:34:56Z
std::string utcTimestamp(std::chrono::system_clock::time_point when);

}  // namespace fakecluster

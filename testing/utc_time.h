// Times written the way the API server writes them: RFC 3339, UTC, to the
// second ("2024-05-01T12:34:56Z"), for objects that fakes and tools create.
#pragma once

#include <chrono>
#include <string>

namespace testing_support {

std::string rfc3339Utc(std::chrono::system_clock::time_point when);

}  // namespace testing_support

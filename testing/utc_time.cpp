/*
 * Goes through time_t, so the text carries whole seconds; gmtime_r fills a local tm, keeping
 * concurrent calls independent.
 */
#include "testing/utc_time.h"

#include <ctime>

namespace testing_support {

std::string rfc3339Utc(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace testing_support

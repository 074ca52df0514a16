/*
 * Converts through time_t and a tm on the stack using gmtime_r, so concurrent calls share no
 * buffer.
 */
#include "timestamp.h"

#include <ctime>

namespace fakecluster {

std::string utcTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace fakecluster

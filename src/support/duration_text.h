// A duration as the API client's diagnostic lines write it: the shortest
// form with the largest fitting unit ("150ms", "1.2s", "2m3.5s", "0s").
#pragma once

#include <chrono>
#include <string>

namespace rebalancer {

std::string durationText(std::chrono::nanoseconds d);

}  // namespace rebalancer

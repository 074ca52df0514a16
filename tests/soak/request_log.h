// What the controller's requests, as the fake API server recorded them, say
// about its passes: whether a pass read the nodes after a change, whether a
// census (a namespace list, then the managed pod of every namespace) ran, and
// when the controller last did anything but read nodes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_api_server.h"

namespace soak {

using TimePoint = std::chrono::steady_clock::time_point;

// A pass's node list (the watch's lists carry a query, the pass's none) recorded after `after`.
bool passListedNodesAfter(const std::vector<fake::RecordedRequest>& reqs, TimePoint after);

// The time of the first namespace list after `after` that was followed by a
// GET of the managed pod in every one of `namespaces`; nothing if none was.
std::optional<TimePoint> censusAfter(const std::vector<fake::RecordedRequest>& reqs, TimePoint after,
                                     const std::vector<std::string>& namespaces);

// The last request other than a node list or watch (a census read or a
// deletion) recorded after `after`; `after` when there was none.
TimePoint lastPassWork(const std::vector<fake::RecordedRequest>& reqs, TimePoint after);

}  // namespace soak

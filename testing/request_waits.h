// Waits on the requests the fake API server has recorded, for end-to-end
// tests that must know the controller has gone past a point before they
// check that nothing more happened there.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "testing/fake_api_server.h"

namespace testing_support {

using RequestMatch = std::function<bool(const fake::RecordedRequest&)>;

// A rebalancing pass's node list: GET /api/v1/nodes without a query (the
// node watch's lists and watches always carry one).
bool isPassNodeList(const fake::RecordedRequest& r);

size_t countRequests(const std::vector<fake::RecordedRequest>& requests, const RequestMatch& match);

// Waits (bounded) until the server has recorded at least n requests that match.
bool waitForRequestCount(const fake::FakeApiServer& server, const RequestMatch& match, size_t n,
                         std::chrono::milliseconds timeout);

// Touches `node` and waits (bounded) until the server has recorded one more
// pass's node list than before the call, and answered every request so far.
// Passes run one at a time and each begins with that list (asking again only
// on a retry), so a pass whose list was recorded before the call has ended
// by then, and all it asked for is recorded; and a fault or a change made
// from then on no longer meets the new pass's list. Nothing may clear the
// requests meanwhile.
bool waitForNextPass(fake::FakeApiServer& server, const std::string& node, std::chrono::milliseconds timeout);

}  // namespace testing_support

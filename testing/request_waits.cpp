#include "testing/request_waits.h"

namespace testing_support {

bool isPassNodeList(const fake::RecordedRequest& r) {
  return r.method == "GET" && r.path == "/api/v1/nodes" && r.query.empty();
}

size_t countRequests(const std::vector<fake::RecordedRequest>& requests, const RequestMatch& match) {
  size_t n = 0;
  for (const auto& r : requests) n += match(r) ? 1 : 0;
  return n;
}

bool waitForRequestCount(const fake::FakeApiServer& server, const RequestMatch& match, size_t n,
                         std::chrono::milliseconds timeout) {
  return server.waitForRequests([&](const auto& requests) { return countRequests(requests, match) >= n; },
                                timeout);
}

bool waitForNextPass(fake::FakeApiServer& server, const std::string& node, std::chrono::milliseconds timeout) {
  // Counted before the touch: a node list recorded from here on belongs to a
  // pass later than every one counted, whether the touch's or one already queued.
  const size_t before = countRequests(server.requests(), isPassNodeList);
  server.touchNode(node);
  return waitForRequestCount(server, isPassNodeList, before + 1, timeout) && server.waitForAnswered(timeout);
}

}  // namespace testing_support

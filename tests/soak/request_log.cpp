/*
 * Scans the recorded requests for the traces of a pass. Each function takes a starting time and
 * looks for requests later than it, so the caller passes the moment of its change.
 */
#include "request_log.h"

#include <set>

namespace soak {
namespace {

bool isNodeRequest(const fake::RecordedRequest& r) { return r.path == "/api/v1/nodes"; }

}  // namespace

bool passListedNodesAfter(const std::vector<fake::RecordedRequest>& reqs, TimePoint after) {
  for (const auto& r : reqs)
    if (r.time > after && r.method == "GET" && isNodeRequest(r) && r.query.empty()) return true;
  return false;
}

std::optional<TimePoint> censusAfter(const std::vector<fake::RecordedRequest>& reqs, TimePoint after,
                                     const std::vector<std::string>& namespaces) {
  const std::string prefix = "/api/v1/namespaces/";
  for (size_t i = 0; i < reqs.size(); ++i) {
    const auto& list = reqs[i];
    if (list.time <= after || list.method != "GET" || list.path != "/api/v1/namespaces") continue;
    // The reads may come in any order and with other requests between them; those recorded before
    // this list do not count.
    std::set<std::string> missing(namespaces.begin(), namespaces.end());
    for (size_t j = i + 1; j < reqs.size() && !missing.empty(); ++j) {
      const auto& r = reqs[j];
      if (r.method != "GET" || r.path.rfind(prefix, 0) != 0) continue;
      const std::string rest = r.path.substr(prefix.size());
      const auto slash = rest.find('/');
      // A rest of tenant-01/pods/minio-pod-0 erases tenant-01; a longer path or another pod is
      // passed over.
      if (slash != std::string::npos && rest.substr(slash) == "/pods/minio-pod-0") missing.erase(rest.substr(0, slash));
    }
    if (missing.empty()) return list.time;
  }
  return std::nullopt;
}

// Keeps the largest time found, so the result does not depend on the order of the records.
TimePoint lastPassWork(const std::vector<fake::RecordedRequest>& reqs, TimePoint after) {
  TimePoint last = after;
  for (const auto& r : reqs)
    if (r.time > last && !isNodeRequest(r)) last = r.time;
  return last;
}

}  // namespace soak

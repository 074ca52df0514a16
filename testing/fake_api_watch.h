// Node watch streams: HTTP 200 with chunked newline-delimited
// {"type","object"} events, first the changes after the asked version (or
// every node as ADDED), then live changes, BOOKMARKs when allowed, an ERROR
// 410 event when the version is too old; ends after timeoutSeconds.
#pragma once

#include <httplib.h>

#include <chrono>

#include "testing/fake_api_state.h"

namespace fake::detail {

enum class WatchFault {
  None,
  EndEarly,      // end at once, cleanly, without an event
  Error410,      // one ERROR event (410 Expired), then end
  Garbage,       // a line that is not JSON, then end
  CloseMidBody,  // the backlog, then drop the connection without the final chunk
};

// state must outlive the response (the server joins its workers before it goes).
void serveNodeWatch(const httplib::Request& req, httplib::Response& res, ClusterState& state,
                    std::chrono::milliseconds bookmarkInterval, WatchFault fault);

}  // namespace fake::detail

// The faults the soak injects, one at a time, while a Ready node comes back:
// the controller must still see the rise once the fault is over.
#pragma once

#include <array>

#include "testing/fake_api_server.h"

namespace soak {

enum class FaultKind {
  WatchCut,        // open watches end; the controller watches again from where it was
  WatchGone,       // the next watch gets a 410 ERROR event on a compacted history: a relist
  Unavailable,     // a burst of 503 answers with Retry-After 1, on any request
  CutMidBody,      // node lists and the next watch break off in the middle of the body
  ServerRestart,   // the server is down for 2 seconds
};

inline constexpr std::array<FaultKind, 5> kAllFaults = {FaultKind::WatchCut, FaultKind::WatchGone,
                                                        FaultKind::Unavailable, FaultKind::CutMidBody,
                                                        FaultKind::ServerRestart};

const char* faultName(FaultKind kind);

// Sets the fault going; the driver then makes its change.
void beginFault(fake::FakeApiServer& server, FaultKind kind);
// Ends what must end by itself (the restart's down time). Rules not used up
// stay until the driver clears them. False when the server would not start again.
bool endFault(fake::FakeApiServer& server, FaultKind kind);

}  // namespace soak

/*
 * Turns each fault kind into calls on the fake API server: beginFault ends watches, queues rules
 * or stops the server, and endFault has work only after a stop, which it undoes with a start.
 */
#include "faults.h"

#include <thread>

namespace soak {

const char* faultName(FaultKind kind) {
  switch (kind) {
    case FaultKind::WatchCut: return "watch cut";
    case FaultKind::WatchGone: return "410 on watch";
    case FaultKind::Unavailable: return "503 burst";
    case FaultKind::CutMidBody: return "cut mid-body";
    case FaultKind::ServerRestart: return "server restart";
  }
  return "?";
}

void beginFault(fake::FakeApiServer& server, FaultKind kind) {
  switch (kind) {
    case FaultKind::WatchCut:
      server.endWatches();
      break;
    case FaultKind::WatchGone: {
      server.compact();
      fake::Fault f;
      f.kind = fake::Fault::Kind::WatchError410;
      f.pathPrefix = "/api/v1/nodes";
      // The rule goes in before the watches end, so that the watch opened next can meet it.
      server.addFault(f);
      server.endWatches();
      break;
    }
    case FaultKind::Unavailable: {
      fake::Fault f;
      f.code = 503;
      f.retryAfter = "1";
      f.times = 6;
      server.addFault(f);
      break;
    }
    case FaultKind::CutMidBody: {
      fake::Fault f;
      f.kind = fake::Fault::Kind::CloseMidBody;
      f.method = "GET";
      f.pathPrefix = "/api/v1/nodes";
      f.times = 3;
      server.addFault(f);
      // Open watches must end, or no new watch would come to be cut.
      server.endWatches();
      break;
    }
    case FaultKind::ServerRestart:
      server.stop();
      break;
  }
}

bool endFault(fake::FakeApiServer& server, FaultKind kind) {
  if (kind != FaultKind::ServerRestart) return true;
  // The driver has made its change before this call, so the change falls within the down time.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return server.start();
}

}  // namespace soak

// WatchStream: turns the body of a watch answer, arriving in pieces of any
// size, into events. Events are newline-delimited JSON objects; a line may
// be split over any number of pieces, and one piece may hold many lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "kube/api/api_types.h"
#include "support/error.h"
#include "support/result.h"

namespace rebalancer::kube {

// One line of a watch stream: {"type": ..., "object": ...}. The object is a
// node's (its metadata.name and resourceVersion) or, for ERROR, a Status.
Result<WatchEvent> decodeWatchEvent(std::string_view line);

class WatchStream {
 public:
  // Returns false to stop the stream.
  using EventHandler = std::function<bool(const WatchEvent&)>;

  // Longest line accepted: more than a real Node event ever needs, and a
  // bound on what a broken or hostile peer can make us buffer.
  static constexpr size_t kMaxEventBytes = 16u << 20;

  explicit WatchStream(EventHandler onEvent, size_t maxEventBytes = kMaxEventBytes);

  // Takes the next piece of the body and passes on every event it completes.
  // False once the stream must stop: the handler asked to, or a fault (see
  // error()); later pieces are then ignored.
  bool feed(std::string_view piece);

  // The body ended cleanly: decodes a last event that had no line feed.
  // Returns the stream's error, if any.
  Error finish();

  // Forgets everything, for a new body.
  void reset();

  const Error& error() const { return error_; }
  bool stoppedByHandler() const { return stoppedByHandler_; }

 private:
  bool handleLine(std::string_view line);
  bool fail(Error error);

  EventHandler onEvent_;
  size_t maxEventBytes_;
  std::string pending_;  // the start of a line whose end has not arrived
  Error error_;
  bool stoppedByHandler_ = false;
};

}  // namespace rebalancer::kube

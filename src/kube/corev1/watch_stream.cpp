#include "kube/corev1/watch_stream.h"

#include <utility>

#include "kube/corev1/api_decode.h"

namespace {

// Above this, the buffer of a partial line is released after use rather
// than kept for the next one.
constexpr size_t kKeptCapacity = 1u << 20;

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

WatchStream::WatchStream(EventHandler onEvent, size_t maxEventBytes)
    : onEvent_(std::move(onEvent)), maxEventBytes_(maxEventBytes) {}

bool WatchStream::fail(Error error) {
  error_ = std::move(error);
  return false;
}

bool WatchStream::feed(std::string_view piece) {
  if (error_ || stoppedByHandler_) return false;
  while (!piece.empty()) {
    const size_t newline = piece.find('\n');
    const std::string_view part = piece.substr(0, newline);
    if (pending_.size() + part.size() > maxEventBytes_) {
      pending_.clear();
      return fail(Error("watch event too large"));
    }
    if (newline == std::string_view::npos) {
      pending_.append(part);
      return true;
    }
    bool more;
    if (pending_.empty()) {
      more = handleLine(part);  // the common case: a whole line in one piece
    } else {
      pending_.append(part);
      more = handleLine(pending_);
      pending_.clear();
      if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
    }
    if (!more) return false;
    piece.remove_prefix(newline + 1);
  }
  return true;
}

bool WatchStream::handleLine(std::string_view line) {
  if (isBlank(line)) return true;
  auto [event, err] = decodeWatchEvent(line);
  if (err) return fail(std::move(err));
  if (!onEvent_(event)) {
    stoppedByHandler_ = true;
    return false;
  }
  return true;
}

Error WatchStream::finish() {
  if (!error_ && !stoppedByHandler_ && !pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    handleLine(last);
  }
  return error_;
}

void WatchStream::reset() {
  pending_.clear();
  error_ = Error();
  stoppedByHandler_ = false;
}

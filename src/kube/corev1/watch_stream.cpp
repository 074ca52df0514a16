#include "kube/corev1/watch_stream.h"

#include <optional>
#include <string>
#include <utility>

#include "kube/corev1/api_decode.h"
#include "kube/corev1/api_status.h"
#include "support/quote.h"
#include "support/result.h"

namespace rebalancer::kube {

namespace {

std::optional<WatchEventType> watchEventType(std::string_view type) {
  if (type == "ADDED") return WatchEventType::Added;
  if (type == "MODIFIED") return WatchEventType::Modified;
  if (type == "DELETED") return WatchEventType::Deleted;
  if (type == "BOOKMARK") return WatchEventType::Bookmark;
  if (type == "ERROR") return WatchEventType::Error;
  return std::nullopt;
}

// {"type": ..., "object": ...}, read in two passes, as the object's table
// depends on the type and the type may come after the object: the first
// finds the type (the last "type" member counts), the second reads every
// object member by it, a Status for ERROR events and the metadata
// otherwise. The line is held whole, so reading it twice costs no memory.
struct EventTypeRecord {
  std::string type;  // "" when null
};

constexpr JsonObject kEventType{jsonField<&EventTypeRecord::type>("type")};

struct EventRecord {
  std::optional<WatchEventType> type;  // from the first pass; unknown: the object is skipped
  std::string typeText;                // read again, so its faults show in document order
  bool objectSeen = false;             // an "object" member that is not null
  NodeMeta node;
  StatusFields status;
};

constexpr JsonMember<EventRecord> kObjectAsStatus = jsonField<&EventRecord::status>("object", kStatusRule);
constexpr JsonMember<EventRecord> kObjectAsNode = jsonField<&EventRecord::node>("object", kNodeMetaRule);

constexpr JsonObject kEvent{
    jsonField<&EventRecord::typeText>("type"),
    jsonRow("object", jsonSelect<EventRecord>([](EventRecord& event, JsonType type) -> const JsonMember<EventRecord>* {
              // A null object changes nothing, also after one that was not null.
              if (type == JsonType::Null) return nullptr;
              event.objectSeen = true;
              if (!event.type) return nullptr;  // an unknown type, reported once the line is read
              return *event.type == WatchEventType::Error ? &kObjectAsStatus : &kObjectAsNode;
            }))};

Error prefixed(const Error& err) { return Error("failed to decode watch event: " + err.message()); }

// Above this, the buffer of a partial line is released after use rather
// than kept for the next one.
constexpr size_t kKeptCapacity = 1u << 20;

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

Result<WatchEvent> decodeWatchEvent(std::string_view line) {
  // The first pass only finds the type, as far as the line is sound. Its
  // faults are the second's too (that reads the same bytes, and the object's
  // more closely), which reports them as the object is read by that type;
  // the first's error stands only should the second find none.
  EventTypeRecord found;
  const Error typeErr = decodeJsonDocument(line, kEventType, found);
  EventRecord record;
  record.type = watchEventType(found.type);
  if (Error err = decodeJsonDocument(line, kEvent, record)) return {WatchEvent{}, prefixed(err)};
  if (typeErr) return {WatchEvent{}, prefixed(typeErr)};
  if (!record.type) {
    std::string shown = found.type.size() > 64 ? found.type.substr(0, 64) + "..." : found.type;
    return {WatchEvent{}, Error("unknown watch event type " + quote(shown))};
  }
  if (!record.objectSeen) return {WatchEvent{}, Error("failed to decode watch event: object: missing")};
  WatchEvent event;
  event.type = *record.type;
  event.node = std::move(record.node);
  if (event.type == WatchEventType::Bookmark) event.node.name.clear();
  if (event.type == WatchEventType::Error) event.error = std::move(record.status.error);
  return {std::move(event), Error()};
}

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

}  // namespace rebalancer::kube

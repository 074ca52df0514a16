#include "kube/corev1/watch_stream.h"

#include <optional>
#include <utility>

#include "kube/corev1/api_decode.h"
#include "kube/corev1/api_status.h"
#include "support/quote.h"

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

// {"type": ..., "object": ...}. The object is read as a Status for ERROR
// events and for its metadata otherwise, so the type must be known when the
// object begins. The last "type" member counts; when an object member came
// before it, or was read for another type, the line is read again with the
// type fixed (`fixedType`), so every object member is read the same way.
struct EventRecord {
  std::string type;                          // the last "type" member ("" when null)
  std::optional<WatchEventType> fixedType;   // set for a second reading
  bool objectSeen = false;                   // an "object" member that is not null
  bool objectSkipped = false;                // an object came while the type was unknown
  bool readForMeta = false;                  // an object was read for its metadata
  bool readAsStatus = false;                 // an object was read as a Status
  NodeMeta node;
  StatusFields status;

  // Whether the object members were all read as a `final` event's object is.
  bool readAs(WatchEventType final) const {
    const bool readForOther = final == WatchEventType::Error ? readForMeta : readAsStatus;
    return !objectSkipped && !readForOther;
  }
};

constexpr JsonMember<EventRecord> kObjectAsStatus = jsonField<&EventRecord::status>("object", kStatusRule);
constexpr JsonMember<EventRecord> kObjectAsNode = jsonField<&EventRecord::node>("object", kNodeMetaRule);

constexpr JsonObject kEvent{
    jsonField<&EventRecord::type>("type"),
    jsonRow("object", jsonSelect<EventRecord>([](EventRecord& event, JsonType type) -> const JsonMember<EventRecord>* {
              // A null object changes nothing, also after one that was not null.
              if (type == JsonType::Null) return nullptr;
              event.objectSeen = true;
              const std::optional<WatchEventType> as = event.fixedType ? event.fixedType : watchEventType(event.type);
              if (!as) {
                event.objectSkipped = true;  // unknown type so far: read again once the line is read
                return nullptr;
              }
              if (*as == WatchEventType::Error) {
                event.readAsStatus = true;
                return &kObjectAsStatus;
              }
              event.readForMeta = true;
              return &kObjectAsNode;
            }))};

Error prefixed(const Error& err) { return Error("failed to decode watch event: " + err.message()); }

// Above this, the buffer of a partial line is released after use rather
// than kept for the next one.
constexpr size_t kKeptCapacity = 1u << 20;

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

std::pair<WatchEvent, Error> decodeWatchEvent(std::string_view line) {
  EventRecord record;
  if (Error err = decodeJsonDocument(line, kEvent, record)) return {WatchEvent{}, prefixed(err)};
  const std::optional<WatchEventType> type = watchEventType(record.type);
  if (!type) {
    std::string shown = record.type.size() > 64 ? record.type.substr(0, 64) + "..." : record.type;
    return {WatchEvent{}, Error("unknown watch event type " + quote(shown))};
  }
  if (!record.objectSeen) return {WatchEvent{}, Error("failed to decode watch event: object: missing")};
  if (!record.readAs(*type)) {
    // The object came before the type, or was read for an earlier type:
    // read it again, now that the type is known.
    EventRecord again;
    again.fixedType = type;
    if (Error err = decodeJsonDocument(line, kEvent, again)) return {WatchEvent{}, prefixed(err)};
    record.node = std::move(again.node);
    record.status = std::move(again.status);
  }
  WatchEvent event;
  event.type = *type;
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

#include "kube/corev1/api_decode.h"

#include <charconv>

#include "support/quote.h"
#include "support/rfc3339.h"

namespace {

using Action = JsonHandler::Action;

constexpr const char* kWrongType = "unexpected JSON type";

// An integer member that fits an int; a fraction or exponent is the wrong
// type, as it is for the API's own integer fields.
const char* parseInt(std::string_view text, int& out) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ptr != end && ec == std::errc()) return kWrongType;
  if (ec == std::errc::result_out_of_range || n < INT32_MIN || n > INT32_MAX) return "number out of range";
  if (ec != std::errc()) return kWrongType;
  out = static_cast<int>(n);
  return nullptr;
}

// Reads metadata.name and metadata.resourceVersion of an object (Node,
// Namespace, or the partial Node of a bookmark) that starts at depth `base`.
// Driven by an enclosing handler, which passes on the events of the object.
class MetaReader : public JsonHandler {
 public:
  void start(int base, NodeMeta* out) {
    base_ = base;
    depth_ = base;
    out_ = out;
  }
  int depth() const { return depth_; }

  bool onKey(std::string_view key) override {
    if (depth_ == base_ + 1) return key == "metadata";
    if (depth_ == base_ + 2) {
      if (key == "name") target_ = &out_->name;
      else if (key == "resourceVersion") target_ = &out_->resourceVersion;
      else return false;
      return true;
    }
    return false;
  }
  Action onStart(JsonType type) override {
    if (depth_ == base_ + 2) {
      if (type == JsonType::Null) {
        target_->clear();
        return Action::Skip;
      }
      return type == JsonType::String ? Action::Visit : failStart(kWrongType);
    }
    if (type == JsonType::Null) return Action::Skip;
    if (type != JsonType::Object) return failStart(kWrongType);
    ++depth_;
    return Action::Visit;
  }
  bool onScalar(JsonType, std::string_view text) override {
    target_->assign(text);
    return true;
  }
  bool onEnd() override {
    --depth_;
    return true;
  }

 private:
  int base_ = 0;
  int depth_ = 0;
  NodeMeta* out_ = nullptr;
  std::string* target_ = nullptr;
};

// A Status object's members that the program uses.
struct StatusFields {
  std::string kind;
  std::string status;
  ApiError error;
};

// Reads a Status object that starts at depth `base`, like MetaReader.
class StatusReader : public JsonHandler {
 public:
  void start(int base, StatusFields* out) {
    base_ = base;
    depth_ = base;
    out_ = out;
    target_ = nullptr;
    code_ = false;
  }
  int depth() const { return depth_; }

  bool onKey(std::string_view key) override {
    target_ = nullptr;
    code_ = false;
    if (depth_ == base_ + 1) {
      if (key == "kind") target_ = &out_->kind;
      else if (key == "status") target_ = &out_->status;
      else if (key == "message") target_ = &out_->error.message;
      else if (key == "reason") target_ = &out_->error.reason;
      else if (key == "code") code_ = true;
      else return key == "details";
      return true;
    }
    if (depth_ == base_ + 2) return key == "causes";
    if (depth_ == base_ + 4) {
      // A cause's type travels under the key "reason".
      if (key == "reason") target_ = &out_->error.causes.back().type;
      else if (key == "message") target_ = &out_->error.causes.back().message;
      else return false;
      return true;
    }
    return false;
  }
  Action onStart(JsonType type) override {
    if (target_ != nullptr) {
      if (type == JsonType::Null) {
        target_->clear();
        return Action::Skip;
      }
      return type == JsonType::String ? Action::Visit : failStart(kWrongType);
    }
    if (code_) {
      if (type == JsonType::Null) {
        out_->error.code = 0;
        return Action::Skip;
      }
      return type == JsonType::Number ? Action::Visit : failStart(kWrongType);
    }
    if (depth_ == base_ + 2) out_->error.causes.clear();  // details.causes
    if (depth_ == base_ + 3) out_->error.causes.emplace_back();
    if (type == JsonType::Null) return Action::Skip;
    const JsonType want = depth_ == base_ + 2 ? JsonType::Array : JsonType::Object;
    if (type != want) return failStart(kWrongType);
    ++depth_;
    return Action::Visit;
  }
  bool onScalar(JsonType, std::string_view text) override {
    if (code_) {
      const char* err = parseInt(text, out_->error.code);
      return err == nullptr || fail(err);
    }
    target_->assign(text);
    return true;
  }
  bool onEnd() override {
    --depth_;
    target_ = nullptr;
    code_ = false;
    return true;
  }

 private:
  int base_ = 0;
  int depth_ = 0;
  StatusFields* out_ = nullptr;
  std::string* target_ = nullptr;  // the string member being read
  bool code_ = false;              // the code member is being read
};

// The root must be an object.
Action rootStart(JsonType type, int& depth) {
  if (type != JsonType::Object) return Action::Fail;
  ++depth;
  return Action::Visit;
}

// A visited member that holds a container: null skips it, another type is
// an error.
Action containerStart(JsonType type, JsonType want, int& depth) {
  if (type == JsonType::Null) return Action::Skip;
  if (type != want) return Action::Fail;
  ++depth;
  return Action::Visit;
}

}  // namespace

// ---- BodyDecoder ------------------------------------------------------

BodyDecoder::BodyDecoder(std::string_view what, size_t maxBytes, JsonHandler& handler)
    : what_(what), handler_(handler), stream_(handler, maxBytes) {}

void BodyDecoder::failWith(const Error& streamError) {
  error_ = Error("failed to decode " + what_ + ": " + streamError.message());
}

bool BodyDecoder::feed(std::string_view piece) {
  if (error_) return false;
  if (stream_.feed(piece)) return true;
  failWith(stream_.error());
  return false;
}

Error BodyDecoder::finish() {
  if (error_) return error_;
  if (!stream_.finish()) {
    failWith(stream_.error());
  } else if (Error err = complete()) {
    failWith(err);
  }
  return error_;
}

void BodyDecoder::reset() {
  stream_.reset();
  handler_.clearFailure();
  error_ = Error();
  restart();
}

// ---- NodeConditionsDecoder --------------------------------------------
// Depths: 0 the list, 1 items, 2 a node, 3 its status, 4 conditions,
// 5 a condition, 6 the condition's status.

NodeConditionsDecoder::NodeConditionsDecoder(Visitor onNode, size_t maxBytes)
    : NodeConditionsDecoder(std::move(onNode), RestartHandler(), maxBytes) {}

NodeConditionsDecoder::NodeConditionsDecoder(Visitor onNode, RestartHandler onRestart, size_t maxBytes)
    : BodyDecoder("node list", maxBytes, *this), onNode_(std::move(onNode)), onRestart_(std::move(onRestart)) {}

void NodeConditionsDecoder::restart() {
  depth_ = 0;
  itemsSeen_ = false;
  hasLast_ = false;
  last_.clear();
  heldText_.clear();
  held_.clear();
}

void NodeConditionsDecoder::report(std::optional<std::string_view> status) {
  if (onRestart_) {
    onNode_(status);
    return;
  }
  if (status) heldText_.append(*status);
  held_.push_back(static_cast<uint64_t>(heldText_.size()) * 2 + (status ? 1 : 0));
}

Error NodeConditionsDecoder::complete() {
  size_t begin = 0;
  for (const uint64_t entry : held_) {
    const size_t end = static_cast<size_t>(entry / 2);
    if (entry & 1) onNode_(std::string_view(heldText_).substr(begin, end - begin));
    else onNode_(std::nullopt);
    begin = end;
  }
  // Reported once: a second finish() reports nothing more.
  heldText_.clear();
  held_.clear();
  return Error();
}

bool NodeConditionsDecoder::onKey(std::string_view key) {
  switch (depth_) {
    case 1: return key == "items";
    case 3: return key == "status";
    case 4: return key == "conditions";
    case 6: return key == "status";
    default: return false;
  }
}

JsonHandler::Action NodeConditionsDecoder::onStart(JsonType type) {
  Action action = Action::Fail;
  switch (depth_) {
    case 0:
      if (rootStart(type, depth_) == Action::Fail) return failStart("expected a JSON object");
      return Action::Visit;
    case 1:
      // A later "items" member replaces the list read so far (a null one
      // empties it).
      if (itemsSeen_) {
        if (onRestart_) onRestart_();
        heldText_.clear();
        held_.clear();
      }
      itemsSeen_ = true;
      action = containerStart(type, JsonType::Array, depth_);
      break;
    case 2:
      if (type == JsonType::Null) {
        report(std::nullopt);
        return Action::Skip;
      }
      hasLast_ = false;
      action = containerStart(type, JsonType::Object, depth_);
      break;
    case 3:
      // A repeated "status" object is read on top of the earlier one: its
      // conditions stay unless it has its own.
      action = containerStart(type, JsonType::Object, depth_);
      break;
    case 4:
      // A later "conditions" member replaces an earlier one.
      hasLast_ = false;
      action = containerStart(type, JsonType::Array, depth_);
      break;
    case 5:
      // A condition without a status (or a null one) reads as "".
      hasLast_ = true;
      last_.clear();
      action = containerStart(type, JsonType::Object, depth_);
      break;
    case 6:
      // A later status replaces an earlier one; a null one reads as "".
      if (type == JsonType::Null) {
        last_.clear();
        return Action::Skip;
      }
      action = type == JsonType::String ? Action::Visit : Action::Fail;
      break;
  }
  return action == Action::Fail ? failStart(kWrongType) : action;
}

bool NodeConditionsDecoder::onScalar(JsonType, std::string_view text) {
  last_.assign(text);
  return true;
}

bool NodeConditionsDecoder::onEnd() {
  if (--depth_ == 2) {
    if (hasLast_) report(std::string_view(last_));
    else report(std::nullopt);
  }
  return true;
}

// ---- NodeListPageDecoder ----------------------------------------------
// Depths: 0 the list, 1 items or the list's metadata, 2 an item or a member
// of the list's metadata, 3 the item's members, 4 its metadata's members.

NodeListPageDecoder::NodeListPageDecoder(size_t maxBytes) : BodyDecoder("node list", maxBytes, *this) {}

void NodeListPageDecoder::restart() {
  page_ = NodeListPage{};
  depth_ = 0;
  target_ = nullptr;
  inItems_ = false;
}

bool NodeListPageDecoder::onKey(std::string_view key) {
  switch (depth_) {
    case 1:
      if (key == "items") inItems_ = true;
      else if (key == "metadata") inItems_ = false;
      else return false;
      return true;
    case 2:
      if (key == "resourceVersion") target_ = &page_.resourceVersion;
      else if (key == "continue") target_ = &page_.continueToken;
      else return false;
      return true;
    case 3: return key == "metadata";
    case 4:
      if (key == "name") target_ = &page_.items.back().name;
      else if (key == "resourceVersion") target_ = &page_.items.back().resourceVersion;
      else return false;
      return true;
    default: return false;
  }
}

JsonHandler::Action NodeListPageDecoder::onStart(JsonType type) {
  Action action = Action::Fail;
  const bool stringMember = (depth_ == 2 && !inItems_) || depth_ == 4;
  if (depth_ == 0) {
    if (rootStart(type, depth_) == Action::Fail) return failStart("expected a JSON object");
    return Action::Visit;
  }
  if (stringMember) {
    if (type == JsonType::Null) {
      target_->clear();
      return Action::Skip;
    }
    return type == JsonType::String ? Action::Visit : failStart(kWrongType);
  }
  if (depth_ == 1) {
    if (inItems_) page_.items.clear();
    action = containerStart(type, inItems_ ? JsonType::Array : JsonType::Object, depth_);
  } else {
    if (depth_ == 2) page_.items.emplace_back();  // a null item reads as an empty one
    action = containerStart(type, JsonType::Object, depth_);
  }
  return action == Action::Fail ? failStart(kWrongType) : action;
}

bool NodeListPageDecoder::onScalar(JsonType, std::string_view text) {
  target_->assign(text);
  return true;
}

bool NodeListPageDecoder::onEnd() {
  --depth_;
  return true;
}

// ---- NamespaceNamesDecoder --------------------------------------------
// Depths: 0 the list, 1 items, 2 a namespace, 3 its metadata, 4 the name.

NamespaceNamesDecoder::NamespaceNamesDecoder(size_t maxBytes)
    : BodyDecoder("namespace list", maxBytes, *this) {}

void NamespaceNamesDecoder::restart() {
  names_.clear();
  depth_ = 0;
}

bool NamespaceNamesDecoder::onKey(std::string_view key) {
  switch (depth_) {
    case 1: return key == "items";
    case 3: return key == "metadata";
    case 4: return key == "name";
    default: return false;
  }
}

JsonHandler::Action NamespaceNamesDecoder::onStart(JsonType type) {
  Action action = Action::Fail;
  switch (depth_) {
    case 0:
      if (rootStart(type, depth_) == Action::Fail) return failStart("expected a JSON object");
      return Action::Visit;
    case 1:
      names_.clear();
      action = containerStart(type, JsonType::Array, depth_);
      break;
    case 2:
      names_.emplace_back();
      action = containerStart(type, JsonType::Object, depth_);
      break;
    case 3: action = containerStart(type, JsonType::Object, depth_); break;
    case 4:
      if (type == JsonType::Null) {
        names_.back().clear();
        return Action::Skip;
      }
      action = type == JsonType::String ? Action::Visit : Action::Fail;
      break;
  }
  return action == Action::Fail ? failStart(kWrongType) : action;
}

bool NamespaceNamesDecoder::onScalar(JsonType, std::string_view text) {
  names_.back().assign(text);
  return true;
}

bool NamespaceNamesDecoder::onEnd() {
  --depth_;
  return true;
}

// ---- PodDecoder -------------------------------------------------------
// Depths: 0 the pod, 1 metadata or spec, 2 their members.

PodDecoder::PodDecoder(size_t maxBytes) : BodyDecoder("pod", maxBytes, *this) {}

void PodDecoder::restart() {
  pod_ = PodFacts{};
  created_.clear();
  depth_ = 0;
  target_ = nullptr;
  inSpec_ = false;
}

bool PodDecoder::onKey(std::string_view key) {
  if (depth_ == 1) {
    if (key == "metadata") inSpec_ = false;
    else if (key == "spec") inSpec_ = true;
    else return false;
    return true;
  }
  if (depth_ == 2) {
    if (!inSpec_ && key == "creationTimestamp") target_ = &created_;
    else if (inSpec_ && key == "nodeName") target_ = &pod_.nodeName;
    else return false;
    return true;
  }
  return false;
}

JsonHandler::Action PodDecoder::onStart(JsonType type) {
  if (depth_ == 0) {
    if (rootStart(type, depth_) == Action::Fail) return failStart("expected a JSON object");
    return Action::Visit;
  }
  if (depth_ == 1) {
    Action action = containerStart(type, JsonType::Object, depth_);
    return action == Action::Fail ? failStart(kWrongType) : action;
  }
  if (type == JsonType::Null) {
    target_->clear();
    return Action::Skip;
  }
  return type == JsonType::String ? Action::Visit : failStart(kWrongType);
}

bool PodDecoder::onScalar(JsonType, std::string_view text) {
  target_->assign(text);
  return true;
}

bool PodDecoder::onEnd() {
  --depth_;
  return true;
}

Error PodDecoder::complete() {
  if (created_.empty()) return Error("metadata.creationTimestamp: missing");
  auto [time, timeErr] = parseRfc3339(created_);
  if (timeErr) return Error("metadata.creationTimestamp: " + timeErr.message());
  pod_.creationTime = time.seconds;
  return Error();
}

// ---- Status objects and watch events ------------------------------------

namespace {

// A Status object as the whole body.
class FailureStatusHandler : public JsonHandler {
 public:
  StatusFields fields;

  bool onKey(std::string_view key) override { return reader_.onKey(key); }
  Action onStart(JsonType type) override {
    if (!started_) {
      started_ = true;
      if (type != JsonType::Object) return failStart("expected a JSON object");
      reader_.start(0, &fields);
    }
    Action action = reader_.onStart(type);
    return action == Action::Fail ? failStart(reader_.failure()) : action;
  }
  bool onScalar(JsonType type, std::string_view text) override {
    return reader_.onScalar(type, text) || fail(reader_.failure());
  }
  bool onEnd() override { return reader_.onEnd(); }

 private:
  bool started_ = false;
  StatusReader reader_;
};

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
class WatchEventHandler : public JsonHandler {
 public:
  std::string type;          // the last "type" member ("" when null)
  bool objectSeen = false;   // an "object" member that is not null
  std::optional<WatchEventType> fixedType;
  NodeMeta node;
  StatusFields status;

  // Whether the object members were all read as a `final` event's object is.
  bool readAs(WatchEventType final) const {
    const bool readForOther = final == WatchEventType::Error ? readForMeta_ : readAsStatus_;
    return !objectSkipped_ && !readForOther;
  }

  bool onKey(std::string_view key) override {
    if (inObject_) return reader().onKey(key);
    field_ = Field::None;
    if (depth_ != 1) return false;
    if (key == "type") field_ = Field::Type;
    else if (key == "object") field_ = Field::Object;
    return field_ != Field::None;
  }
  Action onStart(JsonType type) override {
    if (inObject_) return forward(reader().onStart(type));
    if (depth_ == 0) {
      if (type != JsonType::Object) return failStart("expected a JSON object");
      ++depth_;
      return Action::Visit;
    }
    if (field_ == Field::Type) {
      if (type == JsonType::Null) {
        this->type.clear();
        current_.reset();
        return Action::Skip;
      }
      return type == JsonType::String ? Action::Visit : failStart(kWrongType);
    }
    // A null object changes nothing, also after one that was not null.
    if (type == JsonType::Null) return Action::Skip;
    objectSeen = true;
    const std::optional<WatchEventType> as = fixedType ? fixedType : current_;
    if (!as) {
      objectSkipped_ = true;  // unknown type so far: read again once the line is read
      return Action::Skip;
    }
    readingStatus_ = *as == WatchEventType::Error;
    (readingStatus_ ? readAsStatus_ : readForMeta_) = true;
    if (readingStatus_) statusReader_.start(1, &status);
    else metaReader_.start(1, &node);
    Action action = forward(reader().onStart(type));
    inObject_ = action == Action::Visit;
    return action;
  }
  bool onScalar(JsonType t, std::string_view text) override {
    if (inObject_) return reader().onScalar(t, text) || fail(reader().failure());
    type.assign(text);
    current_ = watchEventType(type);
    return true;
  }
  bool onEnd() override {
    if (inObject_) {
      reader().onEnd();
      inObject_ = depth() > 1;
      return true;
    }
    --depth_;
    return true;
  }

 private:
  enum class Field { None, Type, Object };

  JsonHandler& reader() {
    if (readingStatus_) return statusReader_;
    return metaReader_;
  }
  int depth() const { return readingStatus_ ? statusReader_.depth() : metaReader_.depth(); }
  Action forward(Action action) { return action == Action::Fail ? failStart(reader().failure()) : action; }

  int depth_ = 0;
  Field field_ = Field::None;
  bool inObject_ = false;
  bool readingStatus_ = false;                // the object being read is read as a Status
  std::optional<WatchEventType> current_;     // the type so far
  bool objectSkipped_ = false;                // an object came while the type was unknown
  bool readForMeta_ = false;                  // an object was read for its metadata
  bool readAsStatus_ = false;                 // an object was read as a Status
  MetaReader metaReader_;
  StatusReader statusReader_;
};

// Small bodies decoded in one go.
bool parseWhole(JsonHandler& handler, std::string_view body, size_t maxBytes, Error& err) {
  JsonStream stream(handler, maxBytes);
  if (stream.feed(body) && stream.finish()) return true;
  err = stream.error();
  return false;
}

Error prefixed(std::string_view what, const Error& err) {
  return Error("failed to decode " + std::string(what) + ": " + err.message());
}

}  // namespace

Error decodeNodeConditions(std::string_view body,
                           const std::function<void(std::optional<std::string_view>)>& onNode) {
  NodeConditionsDecoder decoder(onNode, body.size());
  decoder.feed(body);
  return decoder.finish();
}

Error decodeNodeConditions(std::string_view body,
                           const std::function<void(std::optional<std::string_view>)>& onNode,
                           const std::function<void()>& onRestart) {
  NodeConditionsDecoder decoder(onNode, onRestart, body.size());
  decoder.feed(body);
  return decoder.finish();
}

std::pair<NodeListPage, Error> decodeNodeListPage(std::string_view body) {
  NodeListPageDecoder decoder(body.size());
  decoder.feed(body);
  if (Error err = decoder.finish()) return {NodeListPage{}, err};
  return {std::move(decoder.page()), Error()};
}

std::pair<std::vector<std::string>, Error> decodeNamespaceNames(std::string_view body) {
  NamespaceNamesDecoder decoder(body.size());
  decoder.feed(body);
  if (Error err = decoder.finish()) return {{}, err};
  return {std::move(decoder.names()), Error()};
}

std::pair<PodFacts, Error> decodePod(std::string_view body) {
  PodDecoder decoder(body.size());
  decoder.feed(body);
  if (Error err = decoder.finish()) return {PodFacts{}, err};
  return {decoder.pod(), Error()};
}

std::optional<ApiError> decodeFailureStatus(std::string_view body) {
  FailureStatusHandler handler;
  Error err;
  if (!parseWhole(handler, body, body.size(), err)) return std::nullopt;
  if (handler.fields.kind != "Status" || handler.fields.status != "Failure") return std::nullopt;
  return std::move(handler.fields.error);
}

std::pair<WatchEvent, Error> decodeWatchEvent(std::string_view line) {
  WatchEventHandler handler;
  Error err;
  if (!parseWhole(handler, line, line.size(), err)) return {WatchEvent{}, prefixed("watch event", err)};
  const std::optional<WatchEventType> type = watchEventType(handler.type);
  if (!type) {
    std::string shown = handler.type.size() > 64 ? handler.type.substr(0, 64) + "..." : handler.type;
    return {WatchEvent{}, Error("unknown watch event type " + quote(shown))};
  }
  if (!handler.objectSeen) return {WatchEvent{}, Error("failed to decode watch event: object: missing")};
  if (!handler.readAs(*type)) {
    // The object came before the type, or was read for an earlier type:
    // read it again, now that the type is known.
    WatchEventHandler again;
    again.fixedType = type;
    if (!parseWhole(again, line, line.size(), err)) return {WatchEvent{}, prefixed("watch event", err)};
    handler.node = std::move(again.node);
    handler.status = std::move(again.status);
  }
  WatchEvent event;
  event.type = *type;
  event.node = std::move(handler.node);
  if (event.type == WatchEventType::Bookmark) event.node.name.clear();
  if (event.type == WatchEventType::Error) event.error = std::move(handler.status.error);
  return {std::move(event), Error()};
}

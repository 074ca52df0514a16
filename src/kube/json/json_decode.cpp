#include "kube/json/json_decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "support/decimal.h"

namespace rebalancer::kube {

namespace {

using Action = JsonHandler::Action;

constexpr const char* kWrongType = "unexpected JSON type";

using json_detail::Kind;

// The type each kind reads, by Kind; a selection none (it is resolved first).
constexpr JsonType kWanted[] = {JsonType::String, JsonType::String, JsonType::Number, JsonType::Object,
                                JsonType::Array,  JsonType::Object, static_cast<JsonType>(0xFF)};
static_assert(kWanted[static_cast<int>(Kind::Map)] == JsonType::Object && std::size(kWanted) == 7);

JsonType wanted(Kind kind) { return kWanted[static_cast<int>(kind)]; }

// Names are short and mostly differ in length: compared in line, a word at
// a time, so that onKey calls nothing (a call to memcmp costs more than the
// comparison of a name that matches).
template <typename Word>
bool sameWord(const char*& a, const char*& b) {
  Word x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  a += sizeof x;
  b += sizeof y;
  return x == y;
}

inline bool sameName(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  for (; n >= 8; n -= 8) {
    if (!sameWord<uint64_t>(p, q)) return false;
  }
  if (n >= 4 && !sameWord<uint32_t>(p, q)) return false;
  if ((n & 2) != 0 && !sameWord<uint16_t>(p, q)) return false;
  return (n & 1) == 0 || *p == *q;
}

}  // namespace

// An integer member that fits an int; a fraction or exponent is the wrong
// type, as it is for the API's own integer fields.
const char* parseJsonInt(std::string_view text, int& out) {
  // The tokenizer checks only a number's characters: a '+' in front is no JSON.
  if (!text.empty() && text.front() == '+') return kWrongType;
  const Decimal n = parseDecimal(text, INT32_MIN, INT32_MAX, Sign::Allowed);
  if (n.error == DecimalError::Range) return "number out of range";
  if (!n) return kWrongType;
  out = static_cast<int>(n.value);
  return nullptr;
}

bool JsonDecoder::onKey(std::string_view key) {
  Frame& frame = frames_[depth_ - 1];
  const Node& object = *frame.node;
  if (((object.nameFilter >> jsonNameBit(key)) & 1) == 0) return false;
  if (object.kind == Kind::Map) [[unlikely]] {
    // Every name of a map is visited; its value reads into the entry made for it.
    frame.record = object.entry(frame.map, key);
    showName("*");
    return true;
  }
  for (const Row& row : object.rows) {
    if (sameName(row.key, key)) {
      member_ = &row;
      showName(row.key);
      return true;
    }
  }
  return false;
}

// In line in onStart: the path nearly every value takes.
[[gnu::always_inline]] inline Action JsonDecoder::visit(const Node& node, void* target) {
  if (node.kind >= Kind::Object) {  // Object, Array or Map
    if (depth_ == kMaxTableDepth) [[unlikely]] return failStart("nesting deeper than the decoder's tables");
    if (node.start != nullptr) node.start(target);
    frames_[depth_++] = Frame{&node, target, target};
    setNameFilter(node.nameFilter);
    return Action::Visit;
  }
  scalar_ = &node;
  scalarTarget_ = target;
  return Action::Visit;
}

Action JsonDecoder::onStart(JsonType type) {
  if (depth_ == 0) [[unlikely]] return startRoot(type);
  const Frame& top = frames_[depth_ - 1];
  if (top.node->kind == Kind::Object) [[likely]] {
    const Row& row = *member_;
    void* target = row.at != nullptr ? row.at(top.record) : top.record;
    // The common case, kept short: the value has the type its rule reads.
    if (type == wanted(row.node.kind)) [[likely]] return visit(row.node, target);
    return startOther(&row.node, &row, top.record, target, type, false);
  }
  // An element of a list, or a value of a map (its entry, made by onKey).
  const Node& node = *top.node->element;
  void* target = top.node->next != nullptr ? top.node->next(top.record) : top.record;
  if (type == wanted(node.kind)) [[likely]] return visit(node, target);
  return startOther(&node, nullptr, top.record, target, type, top.node->kind == Kind::Array);
}

Action JsonDecoder::startRoot(JsonType type) {
  const Node* node = root_;
  void* target = rootRecord_;
  if (node->kind == Kind::Select) {
    const Row* row = node->select(target, type);
    if (row == nullptr) return Action::Skip;
    node = &row->node;
    if (row->at != nullptr) target = row->at(target);
  }
  // The document itself must be an object, null or not.
  if (type != JsonType::Object || node->kind != Kind::Object) return failStart("expected a JSON object");
  return visit(*node, target);
}

// A value that needs more than a look at its type: one chosen as it begins,
// a null, or one of the wrong type. `record` is the record the value's row
// reads from (a list's, for an element), `target` the value's own.
Action JsonDecoder::startOther(const Node* node, const Row* row, void* record, void* target, JsonType type,
                               bool element) {
  if (node->kind == Kind::Select) {
    record = target;
    row = node->select(record, type);
    if (row == nullptr) return Action::Skip;
    node = &row->node;
    target = row->at != nullptr ? row->at(record) : record;
    if (type == wanted(node->kind)) return visit(*node, target);
    if (node->kind == Kind::Select) return failStart(kWrongType);  // a selection does not pick another
  }
  if (type != JsonType::Null) {
    // A list or map starts anew all the same.
    if (node->start != nullptr) node->start(target);
    if (row == nullptr || row->mistyped == nullptr) return failStart(kWrongType);
    row->mistyped(record);
    return Action::Skip;
  }
  switch (node->kind) {
    case Kind::Object: break;  // a null member changes nothing; a null element is an empty one
    case Kind::Array:
    case Kind::Map:
      if (node->start != nullptr) node->start(target);  // a null list or map is an empty one
      break;
    case Kind::Secret:
    case Kind::String: {
      auto& s = *static_cast<std::string*>(target);
      if (node->kind == Kind::Secret) std::fill(s.begin(), s.end(), '\0');
      s.clear();
      break;
    }
    case Kind::Int: *static_cast<int*>(target) = 0; break;
    case Kind::Select: break;  // resolved above
  }
  if (element) elementDone();
  return Action::Skip;
}

// After an element of the list on top.
void JsonDecoder::elementDone() {
  const Frame& list = frames_[depth_ - 1];
  if (list.node->done != nullptr) list.node->done(list.record);
}

bool JsonDecoder::onScalar(JsonType, std::string_view text) {
  void* target = scalarTarget_;
  switch (scalar_->kind) {
    case Kind::Secret: {
      auto& s = *static_cast<std::string*>(target);
      // The earlier secret is overwritten, not left behind in freed memory.
      std::fill(s.begin(), s.end(), '\0');
      s.assign(text);
      break;
    }
    case Kind::Int:
      if (const char* err = parseJsonInt(text, *static_cast<int*>(target))) return fail(err);
      break;
    default: {
      // Cheaper than assign(), which allows for text inside the string.
      auto& s = *static_cast<std::string*>(target);
      s.clear();
      s.append(text);
      break;
    }
  }
  if (frames_[depth_ - 1].node->kind == Kind::Array) elementDone();
  return true;
}

bool JsonDecoder::onEnd() {
  --depth_;
  if (depth_ > 0) {
    const Node& parent = *frames_[depth_ - 1].node;
    setNameFilter(parent.nameFilter);
    if (parent.kind == Kind::Array) elementDone();
  }
  return true;
}

Error json_detail::decode(std::string_view document, JsonDecoder& decoder) {
  JsonStream stream(decoder, document.size());
  if (stream.feed(document) && stream.finish()) return Error();
  return stream.error();
}

}  // namespace rebalancer::kube

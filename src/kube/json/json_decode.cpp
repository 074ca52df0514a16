#include "kube/json/json_decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/decimal.h"

namespace rebalancer::kube {

namespace {

using Action = JsonHandler::Action;

constexpr const char* kWrongType = "unexpected JSON type";

void* targetOf(const JsonRule& rule, void* record) { return rule.at != nullptr ? rule.at(record) : record; }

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

Action JsonDecoder::mistyped(const JsonRule& rule, void* record) {
  if (rule.mistyped != nullptr) {
    rule.mistyped(record);
    return Action::Skip;
  }
  return failStart(depth_ == 0 ? "expected a JSON object" : kWrongType);
}

bool JsonDecoder::onKey(std::string_view key) {
  Frame& frame = frames_[depth_ - 1];
  const JsonRule& object = *frame.rule;
  if (((object.nameLengths >> (key.size() < 63 ? key.size() : 63)) & 1) == 0) return false;
  if (object.kind == JsonKind::Map) [[unlikely]] return mapEntry(frame, key);
  for (const JsonMember& member : object.members) {
    if (sameName(member.key, key)) {
      member_ = &member.rule;
      return true;
    }
  }
  return false;
}

// Every name of a map is visited; its value reads into the entry made for it.
bool JsonDecoder::mapEntry(Frame& frame, std::string_view name) {
  frame.record = frame.rule->entry(frame.map, name);
  member_ = frame.rule->element;
  nameIsData();
  return true;
}

// In line in onStart: the path nearly every value takes.
[[gnu::always_inline]] inline Action JsonDecoder::visit(const JsonRule& rule, void* record) {
  void* target = targetOf(rule, record);
  if (rule.kind == JsonKind::Object || rule.kind == JsonKind::Array || rule.kind == JsonKind::Map) {
    if (depth_ == kMaxTableDepth) [[unlikely]] return failStart("nesting deeper than the decoder's tables");
    const bool map = rule.kind == JsonKind::Map;
    frames_[depth_++] = Frame{&rule, map ? nullptr : target, rule.kind == JsonKind::Array ? rule.element : nullptr,
                              map ? target : nullptr};
    return Action::Visit;
  }
  scalar_ = &rule;
  scalarRecord_ = record;
  scalarTarget_ = target;
  return Action::Visit;
}

// The type each kind reads; a selection none (it is resolved first).
JsonType JsonDecoder::wanted(JsonKind kind) {
  switch (kind) {
    case JsonKind::String:
    case JsonKind::Secret: return JsonType::String;
    case JsonKind::Int: return JsonType::Number;
    case JsonKind::Object:
    case JsonKind::Map: return JsonType::Object;
    case JsonKind::Array: return JsonType::Array;
    case JsonKind::Select: break;
  }
  return kNoType;
}

Action JsonDecoder::onStart(JsonType type) {
  if (depth_ == 0) [[unlikely]] return startRoot(type);
  const Frame& top = frames_[depth_ - 1];
  const JsonRule& rule = top.element != nullptr ? *top.element : *member_;
  // The common case, kept short: the value has the type its rule reads.
  if (type == wanted(rule.kind)) [[likely]] return visit(rule, top.record);
  return start(rule, top.record, type, top.element != nullptr);
}

Action JsonDecoder::startRoot(JsonType type) {
  const JsonRule* rule = root_;
  if (rule->kind == JsonKind::Select) {
    rule = rule->select(rootRecord_, type);
    if (rule == nullptr) return Action::Skip;
  }
  // The document itself must be an object, null or not.
  if (type != JsonType::Object || rule->kind != JsonKind::Object) return mistyped(*rule, rootRecord_);
  return visit(*rule, rootRecord_);
}

Action JsonDecoder::start(const JsonRule& chosen, void* record, JsonType type, bool element) {
  const JsonRule* rule = &chosen;
  if (rule->kind == JsonKind::Select) {
    rule = rule->select(record, type);
    if (rule == nullptr) return Action::Skip;
    if (type == wanted(rule->kind)) return visit(*rule, record);
  }
  if (type != JsonType::Null) {
    if (rule->kind == JsonKind::Array || rule->kind == JsonKind::Map) {
      targetOf(*rule, record);  // the list or map starts anew all the same
    }
    return mistyped(*rule, record);
  }
  switch (rule->kind) {
    case JsonKind::Object:
      // A null member changes nothing; a null element is an empty one.
      if (element) {
        void* child = targetOf(*rule, record);
        if (rule->end != nullptr) rule->end(child);
      }
      break;
    case JsonKind::Array:
    case JsonKind::Map:
      // A null list or map is an empty one.
      targetOf(*rule, record);
      break;
    case JsonKind::String:
    case JsonKind::Secret: {
      auto& s = *static_cast<std::string*>(targetOf(*rule, record));
      if (rule->kind == JsonKind::Secret) std::fill(s.begin(), s.end(), '\0');
      s.clear();
      if (rule->end != nullptr) rule->end(record);
      break;
    }
    case JsonKind::Int:
      *static_cast<int*>(targetOf(*rule, record)) = 0;
      if (rule->end != nullptr) rule->end(record);
      break;
    case JsonKind::Select: return failStart(kWrongType);  // a selected rule is never itself a selection
  }
  return Action::Skip;
}

bool JsonDecoder::onScalar(JsonType, std::string_view text) {
  const JsonRule& rule = *scalar_;
  void* target = scalarTarget_;
  switch (rule.kind) {
    case JsonKind::Secret: {
      auto& s = *static_cast<std::string*>(target);
      // The earlier secret is overwritten, not left behind in freed memory.
      std::fill(s.begin(), s.end(), '\0');
      s.assign(text);
      break;
    }
    case JsonKind::Int:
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
  if (rule.end != nullptr) rule.end(scalarRecord_);
  return true;
}

bool JsonDecoder::onEnd() {
  const Frame& frame = frames_[--depth_];
  if (frame.rule->end != nullptr) frame.rule->end(frame.rule->kind == JsonKind::Map ? frame.map : frame.record);
  return true;
}

Error decodeJsonDocument(std::string_view document, const JsonRule& root, void* record) {
  JsonDecoder decoder(root, record);
  JsonStream stream(decoder, document.size());
  if (stream.feed(document) && stream.finish()) return Error();
  return stream.error();
}

}  // namespace rebalancer::kube

// JsonDecoder: reads a JSON document into a record as JsonStream parses it,
// following a table that says, member by member, where each value goes.
// Only the members a table names are visited; everything else is skipped
// by the stream without being kept, so a list of any length streams
// element by element and nothing holds the whole document.
//
// The rules, implemented here once for every table:
// - A member that is missing or null reads as its zero value: a null string
//   is "", a null integer 0, a null list empty; a null object changes
//   nothing. A null element of a list reads as an empty element.
// - A value of the wrong type is an error ("unexpected JSON type"; at the
//   root, "expected a JSON object"), unless the rule says how to note it.
// - Unknown members are skipped.
// - A member that appears more than once is read again over the earlier one
//   (each is still type-checked): a string or a list is replaced by the last
//   one; the members of a repeated object are read into the same record, so
//   a member only an earlier one had stays.
// - The document must be one JSON object with nothing after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kube/json/json_stream.h"
#include "support/error.h"

namespace rebalancer::kube {

struct JsonRule;

// One row of a table: a member's name and how its value is read.
struct JsonMember {
  std::string_view key;
  const JsonRule& rule;
};

enum class JsonKind : uint8_t {
  String,  // into a std::string
  Secret,  // into a std::string whose earlier content is overwritten first
  Int,     // into an int: a JSON integer that fits (a fraction is the wrong type)
  Object,  // its members, by a table, into a record
  Array,   // each element by one rule, into the array's record
  Map,     // an object of any members, each value by one rule, into entry(record, name)
  Select,  // the rule is chosen when the value begins (see select)
};

// How one value is read. Records are passed untyped; the helpers below
// build rules from typed members (Object and Array rules are built with
// jsonObject() and jsonArray(); scalars may be spelled out).
struct JsonRule {
  JsonKind kind = JsonKind::Object;

  // The value's target within the record the enclosing object or array
  // reads into: `at(record)` when set, else the record itself.
  //  - String, Secret, Int: the std::string or int.
  //  - Object: the record its members read into. Called when the object
  //    begins and, for an element of a list, also for a null one.
  //  - Array, Map: the record its elements or values read into. Called
  //    whenever the member begins, null or of another type too: it is where
  //    a list or map starts anew (clear it).
  void* (*at)(void* record) = nullptr;
  // After the value has been read (Object: its own record, after its last
  // member, and after a null element; scalars: the enclosing record, after
  // the value or null is stored).
  void (*end)(void* record) = nullptr;
  // When set, a value of the wrong type calls it with the enclosing record
  // and is skipped, instead of being an error.
  void (*mistyped)(void* record) = nullptr;
  // Select: the rule to read the value by, given the enclosing record and
  // the value's type; nullptr skips the value.
  const JsonRule* (*select)(void* record, JsonType type) = nullptr;

  std::span<const JsonMember> members;  // Object
  const JsonRule* element = nullptr;    // Array; Map: the rule of every value
  // Map: the record one member's value reads into, made for its name.
  void* (*entry)(void* record, std::string_view name) = nullptr;
  // Object: bit n set when a member's name is n bytes long (63: 63 or
  // more), so that most names are turned down at a glance. Set by jsonObject();
  // a Map takes every name.
  uint64_t nameLengths = 0;
};

// Reads one document. Not thread-safe; reset() before each new document.
class JsonDecoder final : public JsonHandler {
 public:
  // Deepest nesting of tables read into.
  static constexpr size_t kMaxTableDepth = 16;

  JsonDecoder(const JsonRule& root, void* record) : root_(&root), rootRecord_(record) {}

  // Starts a new document into the same record (the record is not touched).
  void reset() {
    depth_ = 0;
    clearFailure();
  }

  bool onKey(std::string_view key) override;
  Action onStart(JsonType type) override;
  bool onScalar(JsonType type, std::string_view text) override;
  bool onEnd() override;

 private:
  struct Frame {
    const JsonRule* rule;     // an Object, Array or Map rule
    void* record;             // what its members or elements read into (Map: the current entry)
    const JsonRule* element;  // Array: rule->element; Object, Map: nullptr
    void* map;                // Map: its record; else nullptr
  };
  static constexpr JsonType kNoType = static_cast<JsonType>(0xFF);

  static JsonType wanted(JsonKind kind);
  Action startRoot(JsonType type);
  Action visit(const JsonRule& rule, void* record);
  Action start(const JsonRule& rule, void* record, JsonType type, bool element);
  Action mistyped(const JsonRule& rule, void* record);
  bool mapEntry(Frame& frame, std::string_view name);

  const JsonRule* root_;
  void* rootRecord_;
  std::array<Frame, kMaxTableDepth> frames_{};
  size_t depth_ = 0;
  const JsonRule* member_ = nullptr;  // the rule of the member named last
  const JsonRule* scalar_ = nullptr;  // the scalar being read
  void* scalarRecord_ = nullptr;      // ... its enclosing record
  void* scalarTarget_ = nullptr;      // ... and where it goes
};

// ---- Building rules ------------------------------------------------------

namespace json_rule {

template <typename C, typename T>
C ownerOf(T C::*);

// The member M of the record (a typed member pointer).
template <auto M>
void* member(void* record) {
  using Owner = decltype(ownerOf(M));
  return &(static_cast<Owner*>(record)->*M);
}

// A typed function of the record, untyped.
template <typename R, auto F>
void* atFn(void* record) {
  return F(*static_cast<R*>(record));
}
template <typename R, auto F>
void endFn(void* record) {
  F(*static_cast<R*>(record));
}

// The member M of the record, emptied: a map starts anew.
template <auto M>
void* clearedMember(void* record) {
  using Owner = decltype(ownerOf(M));
  auto& map = static_cast<Owner*>(record)->*M;
  map.clear();
  return &map;
}

// The entry of a string map for a name, made when new.
template <typename Map>
void* mapEntry(void* map, std::string_view name) {
  return &(*static_cast<Map*>(map))[std::string(name)];
}

// A value that is itself the record: a map's string value.
inline constexpr JsonRule kSelfString{.kind = JsonKind::String};

}  // namespace json_rule

// A string, secret or integer member M of the enclosing record.
template <auto M>
constexpr JsonRule jsonString() {
  return JsonRule{.kind = JsonKind::String, .at = &json_rule::member<M>};
}
template <auto M>
constexpr JsonRule jsonSecret() {
  return JsonRule{.kind = JsonKind::Secret, .at = &json_rule::member<M>};
}
template <auto M>
constexpr JsonRule jsonInt() {
  return JsonRule{.kind = JsonKind::Int, .at = &json_rule::member<M>};
}
// An object read by the table `members`; `hooks` may set at, end and
// mistyped. Without `at` its members read into the enclosing record itself.
constexpr JsonRule jsonObject(std::span<const JsonMember> members, JsonRule hooks = {}) {
  hooks.kind = JsonKind::Object;
  hooks.members = members;
  hooks.nameLengths = 0;
  for (const JsonMember& member : members) {
    hooks.nameLengths |= uint64_t{1} << (member.key.size() < 63 ? member.key.size() : 63);
  }
  return hooks;
}
// An object whose members read into member M of the enclosing record.
template <auto M>
constexpr JsonRule jsonObjectIn(std::span<const JsonMember> members) {
  return jsonObject(members, JsonRule{.at = &json_rule::member<M>});
}
// The values of a map member M (std::map<std::string, std::string>): each
// member of the object one entry, a later one with the same name replacing
// it; a null map is empty.
template <auto M>
constexpr JsonRule jsonStringMap();
// A list whose elements are each read by `element`; `hooks` may set at
// (where the list starts anew), end and mistyped.
constexpr JsonRule jsonArray(const JsonRule& element, JsonRule hooks = {}) {
  hooks.kind = JsonKind::Array;
  hooks.element = &element;
  return hooks;
}
template <auto M>
constexpr JsonRule jsonStringMap() {
  using Map = std::remove_reference_t<decltype(std::declval<decltype(json_rule::ownerOf(M))&>().*M)>;
  return JsonRule{.kind = JsonKind::Map,
                  .at = &json_rule::clearedMember<M>,
                  .element = &json_rule::kSelfString,
                  .entry = &json_rule::mapEntry<Map>,
                  .nameLengths = ~uint64_t{0}};
}
// A value whose rule is chosen when it begins (see JsonRule::select).
constexpr JsonRule jsonSelect(const JsonRule* (*select)(void* record, JsonType type)) {
  return JsonRule{.kind = JsonKind::Select, .select = select};
}

// The untyped parse of an integer, as JsonKind::Int reads one: nullptr, or
// why it is refused.
const char* parseJsonInt(std::string_view text, int& out);

// Reads a whole document already in memory by `root` into `record`; the
// stream's error (field path or byte offset, and the fault), if any.
Error decodeJsonDocument(std::string_view document, const JsonRule& root, void* record);

}  // namespace rebalancer::kube

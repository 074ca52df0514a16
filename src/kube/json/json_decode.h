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
//   root, "expected a JSON object"), unless its row says how to note it.
// - Unknown members are skipped.
// - A member that appears more than once is read again over the earlier one
//   (each is still type-checked): a string or a list is replaced by the last
//   one; the members of a repeated object are read into the same record, so
//   a member only an earlier one had stays.
// - The document must be one JSON object with nothing after it.
//
// Tables are typed: a JsonRule<T> reads a value into a T, and a row of an
// object read into R is a JsonMember<R>, which binds a member of R (or R
// itself) to a rule for that member's type. Hooks are captureless lambdas
// taking the record they are for. A row or hook used on the wrong record
// does not compile. Tables are constants, built at compile time (a
// JsonObject points at its own rows, so it is one at namespace scope or a
// static one in a function):
//
//   constexpr JsonObject kMeta{jsonField<&NodeMeta::name>("name")};
//   constexpr JsonObject kNode{jsonField<&Node::meta>("metadata", kMeta)};
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kube/json/json_stream.h"
#include "support/error.h"

namespace rebalancer::kube {

// ---- The decoder's own form of a table (not for tables to use) -----------

namespace json_detail {

enum class Kind : uint8_t { String, Secret, Int, Object, Array, Map, Select };

struct Row;
using Hook = void (*)(void* record);

// How one value is read, given its record (untyped: JsonRule<T> is typed).
struct Node {
  Kind kind = Kind::Object;
  // Object: the jsonNameBit of each row's name, so that most names are
  // turned down at a glance; a Map takes every name.
  uint64_t nameFilter = 0;
  std::span<const Row> rows;       // Object
  const Node* element = nullptr;   // Array: each element's rule; Map: each value's
  Hook start = nullptr;            // Array, Map: the member begins (null or mistyped too)
  void* (*next)(void* record) = nullptr;  // Array: the record of the element that begins
  Hook done = nullptr;             // Array: after each element
  void* (*entry)(void* map, std::string_view name) = nullptr;        // Map
  const Row* (*select)(void* record, JsonType type) = nullptr;       // Select
};

// A member of an object, or what a selection picks.
struct Row {
  std::string_view key;
  void* (*at)(void* record) = nullptr;  // the value's record in the object's; nullptr: the object's own
  Hook mistyped = nullptr;              // a value of the wrong type: noted in the object's record, and skipped
  Node node;
};

template <typename C, typename T>
C classOf(T C::*);

// record.*First.*Rest...
template <auto First, auto... Rest>
constexpr auto& follow(auto& record) {
  if constexpr (sizeof...(Rest) == 0) {
    return record.*First;
  } else {
    return follow<Rest...>(record.*First);
  }
}

template <auto First, auto... Rest>
struct Path {
  using Owner = decltype(classOf(First));
  using Type = std::remove_reference_t<decltype(follow<First, Rest...>(std::declval<Owner&>()))>;
};

// The typed pieces, untyped for the decoder. Hooks are captureless lambdas,
// called by their type.
template <typename R, auto... Members>
void* at(void* record) {
  return &follow<Members...>(*static_cast<R*>(record));
}
template <typename R, typename F>
void hook(void* record) {
  F{}(*static_cast<R*>(record));
}
template <typename R, typename F>
void* next(void* record) {
  return &F{}(*static_cast<R*>(record));
}
template <typename Map>
void* entry(void* map, std::string_view name) {
  return &(*static_cast<Map*>(map))[std::string(name)];
}
template <typename Map>
void clear(void* map) {
  static_cast<Map*>(map)->clear();
}

// A hook: a lambda without captures (its type is all the decoder keeps).
template <typename F>
concept Lambda = std::is_empty_v<F> && std::default_initializable<F>;
struct NoHook {};

}  // namespace json_detail

// ---- Rules and rows ------------------------------------------------------

// How a JSON value is read into a T.
template <typename T>
struct JsonRule {
  json_detail::Node node;
};

// A row of the table of an object read into R.
template <typename R>
struct JsonMember {
  json_detail::Row row;
};

inline constexpr JsonRule<std::string> kJsonString{{.kind = json_detail::Kind::String}};
// A string whose earlier content is overwritten before it is replaced.
inline constexpr JsonRule<std::string> kJsonSecret{{.kind = json_detail::Kind::Secret}};
// A JSON integer that fits an int (a fraction is the wrong type).
inline constexpr JsonRule<int> kJsonInt{{.kind = json_detail::Kind::Int}};
// An object of any members, each a string: one entry each, a later one with
// the same name replacing it; the map starts anew with each member, a null
// one leaving it empty. Error texts show its names as "*" (they are data).
using JsonStringMap = std::map<std::string, std::string>;
inline constexpr JsonRule<JsonStringMap> kJsonStringMap{{.kind = json_detail::Kind::Map,
                                                         .nameFilter = ~uint64_t{0},
                                                         .element = &kJsonString.node,
                                                         .start = &json_detail::clear<JsonStringMap>,
                                                         .entry = &json_detail::entry<JsonStringMap>}};

namespace json_detail {
constexpr const JsonRule<std::string>& defaultRule(std::string*) { return kJsonString; }
constexpr const JsonRule<int>& defaultRule(int*) { return kJsonInt; }
constexpr const JsonRule<JsonStringMap>& defaultRule(JsonStringMap*) { return kJsonStringMap; }
}  // namespace json_detail

// A row whose value reads into the member First (of a member of a member...
// with Rest) of the record, by `rule`, or by the rule for its type (string,
// int, string map) when none is given. `mistyped`, when given, is called
// with the record for a value of the wrong type, which is then skipped
// instead of being an error.
template <auto First, auto... Rest, typename P = json_detail::Path<First, Rest...>,
          typename Mistyped = json_detail::NoHook>
constexpr JsonMember<typename P::Owner> jsonField(std::string_view key, const JsonRule<typename P::Type>& rule,
                                                  Mistyped = {})
  requires json_detail::Lambda<Mistyped>
{
  json_detail::Hook mistyped = nullptr;
  if constexpr (!std::is_same_v<Mistyped, json_detail::NoHook>) {
    mistyped = &json_detail::hook<typename P::Owner, Mistyped>;
  }
  return {{.key = key,
           .at = &json_detail::at<typename P::Owner, First, Rest...>,
           .mistyped = mistyped,
           .node = rule.node}};
}
template <auto First, auto... Rest, typename P = json_detail::Path<First, Rest...>>
constexpr JsonMember<typename P::Owner> jsonField(std::string_view key) {
  return jsonField<First, Rest...>(key, json_detail::defaultRule(static_cast<typename P::Type*>(nullptr)));
}

// A row whose value reads into the record itself: an object whose members
// belong to the enclosing record, or a list or selection that makes its own.
template <typename R>
constexpr JsonMember<R> jsonRow(std::string_view key, const JsonRule<R>& rule) {
  return {{.key = key, .node = rule.node}};
}

// An object read into R, by its rows: unknown members are skipped.
template <typename R, size_t N>
class JsonObject : public JsonRule<R> {
 public:
  template <std::same_as<JsonMember<R>>... Rows>
    requires(sizeof...(Rows) == N)
  constexpr JsonObject(const Rows&... rows) : rows_{rows.row...} {
    this->node.rows = rows_;
    for (const json_detail::Row& row : rows_) {
      this->node.nameFilter |= uint64_t{1} << jsonNameBit(row.key);
    }
  }
  // The rule points at its rows: it lives where it was made.
  JsonObject(const JsonObject&) = delete;

 private:
  json_detail::Row rows_[N];
};
template <typename R, typename... Rows>
JsonObject(JsonMember<R>, Rows...) -> JsonObject<R, 1 + sizeof...(Rows)>;

// A list read into R: start(R&) when the member begins (null or of another
// type too: where the list starts anew); each element, null too, read by
// `element` into next(R&); done(R&), if given, after each element.
template <typename R, typename E, json_detail::Lambda Start, json_detail::Lambda Next,
          json_detail::Lambda Done = json_detail::NoHook>
  requires std::invocable<Start, R&> && std::same_as<std::invoke_result_t<Next, R&>, E&>
constexpr JsonRule<R> jsonArray(const JsonRule<E>& element, Start, Next, Done = {}) {
  json_detail::Hook done = nullptr;
  if constexpr (!std::is_same_v<Done, json_detail::NoHook>) done = &json_detail::hook<R, Done>;
  return {{.kind = json_detail::Kind::Array,
           .element = &element.node,
           .start = &json_detail::hook<R, Start>,
           .next = &json_detail::next<R, Next>,
           .done = done}};
}

// A list into a vector, one element each.
template <typename E>
constexpr JsonRule<std::vector<E>> jsonList(const JsonRule<E>& element) {
  using List = std::vector<E>;
  return jsonArray<List>(
      element, [](List& list) { list.clear(); }, [](List& list) -> E& { return list.emplace_back(); });
}

// A value whose row is chosen when it begins, by its type: select(R&, type)
// returns the row (of R) to read it by, or nullptr to skip it.
template <typename R, json_detail::Lambda Select>
  requires std::same_as<std::invoke_result_t<Select, R&, JsonType>, const JsonMember<R>*>
constexpr JsonRule<R> jsonSelect(Select) {
  return {{.kind = json_detail::Kind::Select, .select = [](void* record, JsonType type) -> const json_detail::Row* {
             const JsonMember<R>* member = Select{}(*static_cast<R*>(record), type);
             return member != nullptr ? &member->row : nullptr;
           }}};
}

// ---- The decoder ---------------------------------------------------------

// Reads one document. Not thread-safe; reset() before each new document.
class JsonDecoder final : public JsonHandler {
 public:
  // Deepest nesting of tables read into.
  static constexpr size_t kMaxTableDepth = 16;

  template <typename R>
  JsonDecoder(const JsonRule<R>& root, R& record) : root_(&root.node), rootRecord_(&record) {}

  // Starts a new document into the same record (the record is not touched).
  void reset() {
    depth_ = 0;
    clearFailure();
    setNameFilter(~uint64_t{0});
  }

  bool onKey(std::string_view key) override;
  Action onStart(JsonType type) override;
  bool onScalar(JsonType type, std::string_view text) override;
  bool onEnd() override;

 private:
  using Node = json_detail::Node;
  using Row = json_detail::Row;
  struct Frame {
    const Node* node;  // an Object, Array or Map
    void* record;      // what its members or elements read into (Map: the current entry)
    void* map;         // Map: its record
  };

  Action startRoot(JsonType type);
  Action visit(const Node& node, void* target);
  Action startOther(const Node* node, const Row* row, void* record, void* target, JsonType type, bool element);
  void elementDone();

  const Node* root_;
  void* rootRecord_;
  Frame frames_[kMaxTableDepth]{};
  size_t depth_ = 0;
  const Row* member_ = nullptr;    // the row of the member named last
  const Node* scalar_ = nullptr;   // the scalar being read
  void* scalarTarget_ = nullptr;   // ... and where it goes
};

// The parse of an integer, as kJsonInt reads one: nullptr, or why it is refused.
const char* parseJsonInt(std::string_view text, int& out);

namespace json_detail {
Error decode(std::string_view document, JsonDecoder& decoder);
}  // namespace json_detail

// Reads a whole document already in memory by `root` into `record`; the
// stream's error (field path or byte offset, and the fault), if any.
template <typename R>
Error decodeJsonDocument(std::string_view document, const JsonRule<R>& root, R& record) {
  JsonDecoder decoder(root, record);
  return json_detail::decode(document, decoder);
}

}  // namespace rebalancer::kube

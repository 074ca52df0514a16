/*
 * Tests the table-driven JSON decoder, from compile-time checks of the tables to whole documents
 * and bodies fed in pieces. Constant tables tie member names to record fields, and
 * decodeJsonDocument walks a document by such a table and writes into the record it is given.
 * Later tests use tables with hooks, which log their calls in the record, and a small BodyDecoder
 * subclass that is fed, finished and reset. Since decoding writes into an existing record, what is
 * left from before matters, and several tests start from a filled one for that reason.
 */
#include "kube/json/json_decode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kube/json/body_decoder.h"
#include "support/result.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

// A record with one field of each kind the rules read.
struct Inner {
  std::string text;
  int number = 0;
};
struct Item {
  std::string name;
  Inner inner;
};
struct Record {
  std::string text;
  int number = 0;
  Inner inner;
  std::vector<Item> items;
};

// The tables nest by value of the inner one: kInner serves both kItem and kRoot, so a change to
// its rows alters what is read under "inner" in either place. It has to be declared before them.
constexpr JsonObject kInner{jsonField<&Inner::text>("text"), jsonField<&Inner::number>("number")};
constexpr JsonObject kItem{jsonField<&Item::name>("name"), jsonField<&Item::inner>("inner", kInner)};
constexpr JsonObject kRoot{jsonField<&Record::text>("text"), jsonField<&Record::number>("number"),
                           jsonField<&Record::inner>("inner", kInner),
                           jsonField<&Record::items>("items", jsonList(kItem))};

// Starts from an empty record each time and returns it even when there is an error. Tests that
// care about earlier contents call decodeJsonDocument directly.
Result<Record> decode(std::string_view body) {
  Record record;
  Error err = decodeJsonDocument(body, kRoot, record);
  return {std::move(record), err};
}

// A row, rule or hook used on the wrong record does not compile.
template <auto M, typename Rule>
concept FieldTakes = requires(const Rule& rule) { jsonField<M>("x", rule); };
// The positive assertion gives the negative ones their meaning: if jsonField accepted nothing at
// all, those would still hold.
static_assert(FieldTakes<&Record::inner, JsonObject<Inner, 2>>);
static_assert(!FieldTakes<&Record::inner, JsonObject<Item, 2>>);
static_assert(!FieldTakes<&Record::text, JsonRule<int>>);
static_assert(!FieldTakes<&Item::name, JsonRule<int>>);
template <typename... Rows>
concept OneRecord = requires(const Rows&... rows) { JsonObject{rows...}; };
static_assert(OneRecord<JsonMember<Record>, JsonMember<Record>>);
static_assert(!OneRecord<JsonMember<Record>, JsonMember<Inner>>);
constexpr auto kStartItems = [](Record& r) { r.items.clear(); };
template <typename Next>
concept ItemsTake = requires(Next next) { jsonArray<Record>(kItem, kStartItems, next); };
// The hook must take the list's own record and return the record its elements are read into. The
// two refused forms break one half each: a wrong return type, then a wrong parameter.
static_assert(ItemsTake<decltype([](Record& r) -> Item& { return r.items.emplace_back(); })>);
static_assert(!ItemsTake<decltype([](Record& r) -> Inner& { return r.inner; })>);
static_assert(!ItemsTake<decltype([](Item& i) -> Item& { return i; })>);
template <typename R>
concept DecodesInto = requires(R& record) { decodeJsonDocument("", kRoot, record); };
static_assert(DecodesInto<Record>);
static_assert(!DecodesInto<Item>);

// Names count only at their own level. The "text" inside "other" and the "name" inside "skip"
// carry "no", which would show up in the record if a skipped value were searched.
TEST(JsonDecoder, ReadsTheNamedMembersAndSkipsTheRest) {
  auto [r, err] = decode(
      R"({"other":{"text":"no"},"text":"t","number":-12,"inner":{"text":"i","number":7,"x":[1]},)"
      R"("items":[{"name":"a","inner":{"number":1}},{"name":"b","skip":{"name":"no"}}],"more":null})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.text, "t");
  EXPECT_EQ(r.number, -12);
  EXPECT_EQ(r.inner.text, "i");
  EXPECT_EQ(r.inner.number, 7);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "a");
  EXPECT_EQ(r.items[0].inner.number, 1);
  EXPECT_EQ(r.items[1].name, "b");
}

TEST(JsonDecoder, MissingOrNullReadsAsZero) {
  // The fields are filled first, because in a fresh record a null that resets a field would look
  // the same as one that is ignored.
  Record r;
  r.text = "old";
  r.number = 5;
  r.inner.text = "kept";
  r.items.emplace_back();
  ASSERT_FALSE(decodeJsonDocument(R"({"text":null,"number":null,"inner":null,"items":null})", kRoot, r));
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.number, 0);
  EXPECT_EQ(r.inner.text, "kept");  // a null object changes nothing
  EXPECT_TRUE(r.items.empty());     // a null list is empty

  // A null element is an empty element.
  auto [withNull, err] = decode(R"({"items":[null,{"name":"b"}]})");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(withNull.items.size(), 2u);
  EXPECT_EQ(withNull.items[0].name, "");
  EXPECT_EQ(withNull.items[1].name, "b");
}

// Repeats replace strings and lists but merge objects. The second "items" leaves two elements, not
// three, while "inner" keeps "t" from its first appearance, gains 3 from its second and loses
// nothing to the null.
TEST(JsonDecoder, RepeatedMembersAreReadAgain) {
  auto [r, err] = decode(
      R"({"text":"a","text":"b","items":[{"name":"x"}],"items":[{"name":"y"},{"name":"z"}],)"
      R"("inner":{"text":"t"},"inner":{"number":3},"inner":null})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.text, "b");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "y");
  EXPECT_EQ(r.inner.text, "t");  // read into the same record
  EXPECT_EQ(r.inner.number, 3);

  // Each is still type-checked.
  EXPECT_EQ(decode(R"({"text":"a","text":1})").err.message(), "text: unexpected JSON type");
}

// Each message starts with the path to the value, with dots for members and a zero-based index for
// elements. A number must be written as a plain integer, so 1e3 is refused although its value is
// whole. In the last row the first object fills bytes 0 and 1 and a space byte 2, which puts the
// extra data at byte 3.
TEST(JsonDecoder, WrongTypesAreErrors) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"text":1})", "text: unexpected JSON type"},
      {R"({"text":{}})", "text: unexpected JSON type"},
      {R"({"number":"1"})", "number: unexpected JSON type"},
      {R"({"number":1.5})", "number: unexpected JSON type"},
      {R"({"number":1e3})", "number: unexpected JSON type"},
      {R"({"number":2147483648})", "number: number out of range"},
      {R"({"number":-2147483649})", "number: number out of range"},
      {R"({"number":99999999999999999999})", "number: number out of range"},
      {R"({"inner":[]})", "inner: unexpected JSON type"},
      {R"({"inner":{"number":true}})", "inner.number: unexpected JSON type"},
      {R"({"items":{}})", "items: unexpected JSON type"},
      {R"({"items":[{},"x"]})", "items[1]: unexpected JSON type"},
      {R"({"items":[{"inner":{"text":false}}]})", "items[0].inner.text: unexpected JSON type"},
      {R"([])", "expected a JSON object"},
      {R"(null)", "expected a JSON object"},
      {R"("s")", "expected a JSON object"},
      {R"({} {})", "unexpected data after the JSON document at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decode(c.body).err.message(), c.error);
  }
  // The limits of a 32-bit int are themselves accepted; the table above has the first value beyond
  // each.
  auto [big, err] = decode(R"({"number":2147483647,"inner":{"number":-2147483648}})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(big.number, 2147483647);
  EXPECT_EQ(big.inner.number, -2147483648);
}

// Hooks: where a list starts anew, each element's record, after each
// element, a wrong type noted, and a row chosen as the value begins.
struct Noted {
  std::string log;
  std::string text;
  std::string secret;
  bool mistyped = false;
};

// With this hook in its row, a value of the wrong type sets the flag and decoding goes on; without
// one it would be an error.
constexpr auto kNoteMistyped = [](Noted& r) { r.mistyped = true; };
constexpr JsonObject kElement{jsonField<&Noted::text>("text", kJsonString, kNoteMistyped)};
constexpr JsonRule<Noted> kList = jsonArray<Noted>(
    kElement, [](Noted& r) { r.log += "list;"; },
    [](Noted& r) -> Noted& {
      r.log += "begin;";
      return r;
    },
    [](Noted& r) { r.log += "end;"; });
// A named constant, because kChoose returns a pointer to it that has to stay valid after the call.
constexpr JsonMember<Noted> kChosenList = jsonRow("either", kList);
constexpr auto kChoose = [](Noted& r, JsonType type) -> const JsonMember<Noted>* {
  r.log += "select;";
  // A null pointer means that no row applies, and the value is passed over without an error.
  return type == JsonType::Array ? &kChosenList : nullptr;
};
constexpr JsonObject kNoted{jsonField<&Noted::text>("text", kJsonString, kNoteMistyped),
                            jsonField<&Noted::secret>("secret", kJsonSecret), jsonRow("list", kList),
                            jsonRow("either", jsonSelect<Noted>(kChoose))};

TEST(JsonDecoder, Hooks) {
  Noted r;
  ASSERT_FALSE(decodeJsonDocument(R"({"list":[{"text":"a"},null,{}],"list":null,"text":7,"text":null,)"
                                  R"("either":{"text":"b"},"either":[{}],"list":[{"text":[]}]})",
                                  kNoted, r));
  // The first list logs "list;" and three begin and end pairs, since the null element counts too.
  // The null list adds "list;" alone. The object under "either" adds only "select;", while the
  // array there adds "select;" and then a list's own entries. The final list adds one more round.
  EXPECT_EQ(r.log, "list;begin;end;begin;end;begin;end;list;select;select;list;begin;end;list;begin;end;");
  EXPECT_TRUE(r.mistyped);  // noted, not an error
  EXPECT_EQ(r.text, "");
}

TEST(JsonDecoder, ASecretIsOverwrittenWhenReplaced) {
  Noted r;
  r.secret = "first-secret-value";
  // Kept to look at the buffer after the string has become shorter. It may be read only while the
  // string still uses this buffer, which is why the pointers are compared first.
  const char* old = r.secret.data();
  ASSERT_FALSE(decodeJsonDocument(R"({"secret":"ab"})", kNoted, r));
  EXPECT_EQ(r.secret, "ab");
  // The same buffer (long enough), with the rest of the old text zeroed.
  ASSERT_EQ(r.secret.data(), old);
  // The old value has 18 characters. "ab" and its terminator take bytes 0 to 2, so the 15 bytes
  // from 3 to 17 must be zero.
  EXPECT_EQ(std::string(old + 3, 15), std::string(15, '\0'));
  ASSERT_FALSE(decodeJsonDocument(R"({"secret":null})", kNoted, r));
  EXPECT_EQ(r.secret, "");
  EXPECT_EQ(std::string(old, 2), std::string(2, '\0'));
}

// A body decoder reads pieces as they come and says what failed.
class TextDecoder : public BodyDecoder {
 public:
  // The base is constructed before record_, so its constructor may bind to the record but must not
  // read or write it.
  TextDecoder() : BodyDecoder("thing", 1000, kRoot, record_) {}
  Record record_;

 private:
  // Replaces the whole record, since decoding alone would leave fields that the next body doesn't
  // mention.
  void restart() override { record_ = Record{}; }
  // Judges the record once the document has ended; an empty Error means success. The caller sees
  // the text behind the "failed to decode thing: " prefix.
  Error complete() override { return record_.text.empty() ? Error("text: missing") : Error(); }
};

// A map takes every member's name: each value a string, a later one with a
// name replacing the earlier, a repeated or null map starting anew. A fault
// in a value names the map, never the name, which is the document's content.
TEST(JsonDecoder, AMapReadsEveryMember) {
  struct Labelled {
    JsonStringMap labels;
    std::string name;
  };
  static constexpr JsonObject kLabelled{jsonField<&Labelled::labels>("labels"), jsonField<&Labelled::name>("name")};
  struct Case {
    std::string body;
    std::map<std::string, std::string> want;
    std::string error;  // "" for none
  } cases[] = {
      {R"({"labels":{"a":"1","b\u0041":"2","a":"3"},"name":"n"})", {{"a", "3"}, {"bA", "2"}}, ""},
      {R"({"labels":{"a":"1"},"labels":{"b":"2"}})", {{"b", "2"}}, ""},
      {R"({"labels":{"a":"1"},"labels":null})", {}, ""},
      {R"({"labels":{"a":null,"":"empty"}})", {{"a", ""}, {"", "empty"}}, ""},
      {R"({"labels":{"s3cr3t":7}})", {}, "labels.*: unexpected JSON type"},
      {R"({"labels":["a"]})", {}, "labels: unexpected JSON type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Labelled record;
    Error err = decodeJsonDocument(c.body, kLabelled, record);
    // Failing rows are checked for the path in the message and for the absence of the member's
    // name, then left; what the record holds after an error isn't tested.
    if (!c.error.empty()) {
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
      EXPECT_EQ(err.message().find("s3cr3t"), std::string::npos) << err.message();
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(record.labels, c.want);
  }
}

TEST(BodyDecoder, PiecesResetAndErrors) {
  TextDecoder d;
  const std::string body = R"({"items":[{"name":"a"},{"name":"b"}],"text":"t\u00e9"})";
  for (char c : body) ASSERT_TRUE(d.feed(std::string_view(&c, 1))) << d.error().message();
  ASSERT_FALSE(d.finish());
  EXPECT_EQ(d.record_.items.size(), 2u);
  EXPECT_EQ(d.record_.text, "t\xC3\xA9");

  d.reset();
  EXPECT_TRUE(d.record_.items.empty());
  EXPECT_FALSE(d.feed(R"({"text":5})"));
  EXPECT_EQ(d.error().message(), "failed to decode thing: text: unexpected JSON type");
  EXPECT_FALSE(d.feed("{}"));  // ignored once refused
  // The first error stays until reset(): the valid piece fed after it neither clears nor replaces
  // it.
  EXPECT_EQ(d.finish().message(), "failed to decode thing: text: unexpected JSON type");

  d.reset();
  ASSERT_TRUE(d.feed("{}"));
  // The document itself is valid, so feed() accepts it and the fault appears only in finish(),
  // through complete().
  EXPECT_EQ(d.finish().message(), "failed to decode thing: text: missing");

  d.reset();
  ASSERT_TRUE(d.feed(R"({"text":"x")"));
  // The body is 11 bytes long and lacks its closing brace, so the error points just past the last
  // byte. It also names the member read last.
  EXPECT_EQ(d.finish().message(), "failed to decode thing: text: the JSON document ends early at byte 11");
}

}  // namespace

#include "kube/json/json_decode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kube/json/body_decoder.h"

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

constexpr JsonRule kInnerText = jsonString<&Inner::text>();
constexpr JsonRule kInnerNumber = jsonInt<&Inner::number>();
constexpr JsonMember kInnerMembers[] = {{"text", kInnerText}, {"number", kInnerNumber}};
constexpr JsonRule kItemName = jsonString<&Item::name>();
constexpr JsonRule kItemInner = jsonObjectIn<&Item::inner>(kInnerMembers);
constexpr JsonMember kItemMembers[] = {{"name", kItemName}, {"inner", kItemInner}};
// Each item is a new element of Record::items.
constexpr JsonRule kItem = jsonObject(
    kItemMembers, {.at = [](void* r) -> void* { return &static_cast<Record*>(r)->items.emplace_back(); }});
constexpr JsonRule kItems = jsonArray(kItem, {.at = [](void* r) -> void* {
                                          static_cast<Record*>(r)->items.clear();
                                          return r;
                                        }});
constexpr JsonRule kText = jsonString<&Record::text>();
constexpr JsonRule kNumber = jsonInt<&Record::number>();
constexpr JsonRule kInner = jsonObjectIn<&Record::inner>(kInnerMembers);
constexpr JsonMember kMembers[] = {{"text", kText}, {"number", kNumber}, {"inner", kInner}, {"items", kItems}};
constexpr JsonRule kRoot = jsonObject(kMembers);

std::pair<Record, Error> decode(std::string_view body) {
  Record record;
  Error err = decodeJsonDocument(body, kRoot, &record);
  return {std::move(record), err};
}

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
  Record r;
  r.text = "old";
  r.number = 5;
  r.inner.text = "kept";
  r.items.emplace_back();
  ASSERT_FALSE(decodeJsonDocument(R"({"text":null,"number":null,"inner":null,"items":null})", kRoot, &r));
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
  EXPECT_EQ(decode(R"({"text":"a","text":1})").second.message(), "text: unexpected JSON type");
}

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
    EXPECT_EQ(decode(c.body).second.message(), c.error);
  }
  auto [big, err] = decode(R"({"number":2147483647,"inner":{"number":-2147483648}})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(big.number, 2147483647);
  EXPECT_EQ(big.inner.number, -2147483648);
}

// Hooks: where a list starts anew, after each element, a wrong type noted,
// and a rule chosen as the value begins.
struct Noted {
  std::string log;
  std::string text;
  std::string secret;
  bool mistyped = false;
};

constexpr JsonRule kNotedText{.kind = JsonKind::String,
                              .at = &json_rule::member<&Noted::text>,
                              .end = [](void* r) { static_cast<Noted*>(r)->log += "text;"; },
                              .mistyped = [](void* r) { static_cast<Noted*>(r)->mistyped = true; }};
constexpr JsonRule kNotedSecret = jsonSecret<&Noted::secret>();
constexpr JsonMember kElementMembers[] = {{"text", kNotedText}};
constexpr JsonRule kElement = jsonObject(kElementMembers, {.at =
                                                               [](void* r) -> void* {
                                                                 static_cast<Noted*>(r)->log += "begin;";
                                                                 return r;
                                                               },
                                                           .end = [](void* r) { static_cast<Noted*>(r)->log += "end;"; }});
constexpr JsonRule kList = jsonArray(kElement, {.at = [](void* r) -> void* {
                                                  static_cast<Noted*>(r)->log += "list;";
                                                  return r;
                                                }});
const JsonRule* chooseByType(void* r, JsonType type) {
  static_cast<Noted*>(r)->log += "select;";
  return type == JsonType::Array ? &kList : nullptr;
}
constexpr JsonRule kChosen = jsonSelect(&chooseByType);
constexpr JsonMember kNotedMembers[] = {
    {"text", kNotedText}, {"secret", kNotedSecret}, {"list", kList}, {"either", kChosen}};
constexpr JsonRule kNoted = jsonObject(kNotedMembers);

TEST(JsonDecoder, Hooks) {
  Noted r;
  ASSERT_FALSE(decodeJsonDocument(R"({"list":[{"text":"a"},null,{}],"list":null,"text":7,"text":null,)"
                                  R"("either":{"text":"b"},"either":[{}]})",
                                  kNoted, &r));
  EXPECT_EQ(r.log, "list;begin;text;end;begin;end;begin;end;list;text;select;select;list;begin;end;");
  EXPECT_TRUE(r.mistyped);  // noted, not an error
  EXPECT_EQ(r.text, "");
}

TEST(JsonDecoder, ASecretIsOverwrittenWhenReplaced) {
  Noted r;
  r.secret = "first-secret-value";
  const char* old = r.secret.data();
  ASSERT_FALSE(decodeJsonDocument(R"({"secret":"ab"})", kNoted, &r));
  EXPECT_EQ(r.secret, "ab");
  // The same buffer (long enough), with the rest of the old text zeroed.
  ASSERT_EQ(r.secret.data(), old);
  EXPECT_EQ(std::string(old + 3, 15), std::string(15, '\0'));
  ASSERT_FALSE(decodeJsonDocument(R"({"secret":null})", kNoted, &r));
  EXPECT_EQ(r.secret, "");
  EXPECT_EQ(std::string(old, 2), std::string(2, '\0'));
}

// A body decoder reads pieces as they come and says what failed.
class TextDecoder : public BodyDecoder {
 public:
  TextDecoder() : BodyDecoder("thing", 1000, kRoot, &record_) {}
  Record record_;

 private:
  void restart() override { record_ = Record{}; }
  Error complete() override { return record_.text.empty() ? Error("text: missing") : Error(); }
};

// A map takes every member's name: each value a string, a later one with a
// name replacing the earlier, a repeated or null map starting anew. A fault
// in a value names the map, never the name, which is the document's content.
TEST(JsonDecoder, AMapReadsEveryMember) {
  struct Labelled {
    std::map<std::string, std::string> labels;
    std::string name;
  };
  static constexpr JsonRule kLabels = jsonStringMap<&Labelled::labels>();
  static constexpr JsonRule kName = jsonString<&Labelled::name>();
  static constexpr JsonMember kMembers[] = {{"labels", kLabels}, {"name", kName}};
  static constexpr JsonRule kLabelled = jsonObject(kMembers);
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
    Error err = decodeJsonDocument(c.body, kLabelled, &record);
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
  EXPECT_EQ(d.finish().message(), "failed to decode thing: text: unexpected JSON type");

  d.reset();
  ASSERT_TRUE(d.feed("{}"));
  EXPECT_EQ(d.finish().message(), "failed to decode thing: text: missing");

  d.reset();
  ASSERT_TRUE(d.feed(R"({"text":"x")"));
  EXPECT_EQ(d.finish().message(), "failed to decode thing: text: the JSON document ends early at byte 11");
}

}  // namespace

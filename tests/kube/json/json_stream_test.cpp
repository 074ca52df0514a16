#include "kube/json/json_stream.h"
#include "kube/json/json_string.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kube/corev1/api_decode.h"
#include "kube/json/json_quote.h"
#include "testing/scanner_kernels.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

// Visits everything and writes it back in one canonical form: strings
// unescaped between quotes, numbers as their double value.
class Recorder : public JsonHandler {
 public:
  std::string out;

  // Members whose names have odd length are skipped, when asked to: most
  // of them by the stream itself, told the names wanted (bit 0 of a name's
  // bit is its length's).
  void skipOddNames() {
    skipOddNames_ = true;
    setNameFilter(0x5555555555555555ULL);
  }

  bool onKey(std::string_view key) override {
    if (skipOddNames_ && key.size() % 2 == 1) return false;
    comma();
    out += '"';
    out += key;
    out += "\":";
    first_ = true;  // the value follows without a comma
    return true;
  }
  Action onStart(JsonType type) override {
    if (type == JsonType::Object || type == JsonType::Array) {
      comma();
      out += type == JsonType::Object ? '{' : '[';
      open_.push_back(out.back());
      first_ = true;
    }
    return Action::Visit;
  }
  bool onScalar(JsonType type, std::string_view text) override {
    comma();
    if (type == JsonType::String) {
      out += '"';
      out += text;
      out += '"';
    } else if (type == JsonType::Number) {
      out += number(std::strtod(std::string(text).c_str(), nullptr));
    } else {
      out += text;
    }
    return true;
  }
  bool onEnd() override {
    out += open_.back() == '{' ? '}' : ']';
    open_.pop_back();
    first_ = false;
    return true;
  }

  static std::string number(double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, end);
  }

 private:
  void comma() {
    if (!first_) out += ',';
    first_ = false;
  }
  bool first_ = true;
  bool skipOddNames_ = false;
  std::string open_;  // brackets not yet closed
};

// The same canonical form from simdjson's DOM, the oracle.
void canonical(simdjson::dom::element e, std::string& out, bool skipOddNames = false) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
      out += '{';
      bool first = true;
      for (auto field : simdjson::dom::object(e)) {
        if (skipOddNames && field.key.size() % 2 == 1) continue;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += field.key;
        out += "\":";
        canonical(field.value, out, skipOddNames);
      }
      out += '}';
      break;
    }
    case simdjson::dom::element_type::ARRAY: {
      out += '[';
      bool first = true;
      for (auto item : simdjson::dom::array(e)) {
        if (!first) out += ',';
        first = false;
        canonical(item, out, skipOddNames);
      }
      out += ']';
      break;
    }
    case simdjson::dom::element_type::STRING:
      out += '"';
      out += std::string_view(e);
      out += '"';
      break;
    case simdjson::dom::element_type::INT64: out += Recorder::number(double(int64_t(e))); break;
    case simdjson::dom::element_type::UINT64: out += Recorder::number(double(uint64_t(e))); break;
    case simdjson::dom::element_type::DOUBLE: out += Recorder::number(double(e)); break;
    case simdjson::dom::element_type::BOOL: out += bool(e) ? "true" : "false"; break;
    case simdjson::dom::element_type::NULL_VALUE: out += "null"; break;
  }
}

struct Parsed {
  bool ok = false;
  std::string text;  // canonical form, or the error
  bool operator==(const Parsed&) const = default;
};

// Parses text handed over in pieces cut at the given offsets.
Parsed parse(std::string_view text, const std::vector<size_t>& cuts = {},
             JsonScanner::Kernel kernel = JsonScanner::Kernel::Best, bool skipOddNames = false) {
  Recorder recorder;
  if (skipOddNames) recorder.skipOddNames();
  JsonStream stream(recorder, 1u << 30, kernel);
  size_t start = 0;
  bool ok = true;
  for (size_t cut : cuts) {
    if (cut <= start || cut >= text.size()) continue;
    ok = stream.feed(text.substr(start, cut - start));
    start = cut;
    if (!ok) break;
  }
  if (ok) ok = stream.feed(text.substr(start)) && stream.finish();
  return {ok, ok ? recorder.out : stream.error().message()};
}

std::vector<size_t> everyByte(size_t n) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < n; ++i) cuts.push_back(i);
  return cuts;
}

std::vector<size_t> randomCuts(std::mt19937& rng, size_t n) {
  std::vector<size_t> cuts;
  if (n == 0) return cuts;
  for (int i = rng() % 8; i > 0; --i) cuts.push_back(rng() % n);
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

TEST(JsonStream, GrammarAndScalars) {
  struct Case {
    std::string text;
    const char* want;  // canonical form, or a part of the error
    bool ok;
  } cases[] = {
      {R"({"a":[1,-2.5e3,true,false,null,"x"],"b":{}})", R"({"a":[1,-2500,true,false,null,"x"],"b":{}})", true},
      {" \n\t{ \"a\" : [ ] , \"b\" : { \"c\" : \"\" } }\r\n ", R"({"a":[],"b":{"c":""}})", true},
      {R"({"e":"q\" b\\ s\/ \b\f\n\r\t \u00e4 \ud83d\ude00"})",
       "{\"e\":\"q\" b\\ s/ \b\f\n\r\t \xC3\xA4 \xF0\x9F\x98\x80\"}", true},
      {R"({"k\u0065y":1})", R"({"key":1})", true},
      {R"([{"a":1},[2]])", R"([{"a":1},[2]])", true},
      {"", "empty body", false},
      {"  ", "empty body", false},
      {R"({"a":1)", "the JSON document ends early at byte 6", false},
      {R"({"a":"x)", "a: unterminated string at byte 5", false},
      {R"({"a":1,})", "expected a member name at byte 7", false},
      {R"([1,])", "expected a value at byte 3", false},
      {R"({"a" 1})", "expected ':' after a member name at byte 5", false},
      {R"({"a":1 "b":2})", "a: expected ',' or '}' at byte 7", false},
      {R"([1 2])", "[0]: expected ',' or ']' at byte 3", false},
      {R"({"a":[1}})", "a[0]: mismatched bracket at byte 7", false},
      {R"({"a":tru})", "a: invalid number or literal at byte 5", false},
      {R"({"a":nulll})", "a: invalid number or literal at byte 5", false},
      {R"({"a":1x})", "a: invalid number or literal at byte 5", false},
      {R"({"a":"b"c})", "a: expected ',' or '}' at byte 8", false},
      {R"({"a":'b'})", "a: expected a value at byte 5", false},
      {R"({} {})", "unexpected data after the JSON document at byte 3", false},
      {R"({}x)", "unexpected data after the JSON document at byte 2", false},
      {"\"top\"", "expected a JSON object at byte 0", false},
      {"<html>", "expected a JSON object at byte 0", false},
      {R"({"a":"\x"})", "a: invalid escape or control character in a string at byte 5", false},
      {R"({"a":"\ud800"})", "a: invalid escape or control character in a string at byte 5", false},
      {R"({"a":"\udc00\ud800"})", "a: invalid escape or control character in a string at byte 5", false},
      {"{\"a\":\"tab\there\"}", "a: invalid escape or control character in a string at byte 5", false},
      {"{\"a\":\"\xC3\"}", "a: invalid UTF-8 in a string at byte 5", false},
      {"{\"a\":\"\xED\xA0\x80\"}", "a: invalid UTF-8 in a string at byte 5", false},
      {std::string(129, '[') + std::string(129, ']'), "nesting deeper than 128 at byte 128", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed whole = parse(c.text);
    EXPECT_EQ(whole.ok, c.ok);
    if (c.ok) EXPECT_EQ(whole.text, c.want);
    else EXPECT_NE(whole.text.find(c.want), std::string::npos) << whole.text;
    // The same answer, to the byte offset in the error, however the text is cut.
    EXPECT_EQ(parse(c.text, everyByte(c.text.size())), whole);
  }
}

// What the fake server and the exec plug-in's input are written with reads
// back as it was, and simdjson, a parser of its own, agrees.
TEST(JsonStream, QuotedStringsReadBack) {
  const std::string cases[] = {
      "", "plain", "say \"hi\"", "back\\slash", "line\nbreak\r\ttab",
      std::string("nul\0byte", 8), "\x01\x1f\x7f", "héllo ✓ 😀",
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const std::string quoted = quoteJsonString(text);
    ASSERT_GE(quoted.size(), 2u);
    std::string back;
    ASSERT_TRUE(unescapeJsonString(std::string_view(quoted).substr(1, quoted.size() - 2), back));
    EXPECT_EQ(back, text);
    simdjson::dom::parser parser;
    std::string_view viaSimdjson;
    ASSERT_EQ(parser.parse(quoted).get(viaSimdjson), simdjson::SUCCESS);
    EXPECT_EQ(viaSimdjson, text);
  }
}

// The quick checks of a string's body look at every byte, whatever its
// length and wherever the byte that counts is (the last few bytes are read
// in words of their own).
TEST(JsonString, QuickChecksSeeEveryByte) {
  for (size_t n = 0; n <= 20; ++n) {
    const std::string plain(n, 'x');
    EXPECT_TRUE(isPlainAscii(plain)) << n;
    EXPECT_FALSE(hasBackslash(plain)) << n;
    for (size_t i = 0; i < n; ++i) {
      for (char bad : {'\\', '\x01', '\x1f', '\x80', '\xff'}) {
        std::string s = plain;
        s[i] = bad;
        SCOPED_TRACE(testing::Message() << "length " << n << ", byte " << i << ": " << int(bad));
        EXPECT_FALSE(isPlainAscii(s));
        EXPECT_EQ(hasBackslash(s), bad == '\\');
      }
    }
  }
}

// Random documents with escapes, non-ASCII text, nesting and white space,
// and broken copies of them: wherever simdjson accepts a document, we accept
// it too and read the same values, whole, byte by byte and in random pieces.
TEST(JsonStream, AgreesWithSimdjson) {
  std::mt19937 rng(11);
  const std::vector<std::string> strings = {
      "", "plain", "with \\\"quote\\\"", "back\\\\slash", "\\\\\\\\", "\\u00e4\\u4e2d", "\\ud83d\\ude00",
      "caf\xC3\xA9", "\\n\\t\\/", "{[:,]}", std::string(70, 'x') + "\\\\" + std::string(60, 'y'),
      std::string(90, '[') + "\\\"" + std::string(90, '}')};
  const std::vector<std::string> numbers = {"0", "-1", "12345678901", "3.25", "-0.5e-3", "1E10"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const int pick = static_cast<int>(rng() % (depth > 4 ? 4 : 7));
    auto space = [&] { return std::string(rng() % 3, " \n\t"[rng() % 3]); };
    switch (pick) {
      case 0: return "\"" + strings[rng() % strings.size()] + "\"";
      case 1: return numbers[rng() % numbers.size()];
      case 2: return rng() % 2 ? "true" : "null";
      case 3: return "false";
      case 4: case 5: {
        std::string out = "{" + space();
        for (int i = rng() % 4; i > 0; --i) {
          out += "\"" + strings[rng() % strings.size()] + "\"" + space() + ":" + space() + value(depth + 1) + space();
          if (i > 1) out += ",";
        }
        return out + "}";
      }
      default: {
        std::string out = "[" + space();
        for (int i = rng() % 4; i > 0; --i) {
          out += value(depth + 1) + space();
          if (i > 1) out += ",";
        }
        return out + "]";
      }
    }
  };
  simdjson::dom::parser parser;
  int agreed = 0;
  for (int round = 0; round < 600; ++round) {
    std::string doc = "{\"root\":" + value(0) + "}";
    if (round % 2 == 1 && !doc.empty()) {
      // Break it: drop, double or replace one byte.
      const size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0: doc.erase(at, 1); break;
        case 1: doc.insert(at, 1, doc[at]); break;
        default: doc[at] = "\"\\{}[]:,x1 "[rng() % 11]; break;
      }
    }
    SCOPED_TRACE(doc);
    simdjson::dom::element root;
    if (parser.parse(doc).get(root) != simdjson::SUCCESS) continue;
    std::string want;
    canonical(root, want);
    const Parsed whole = parse(doc);
    ASSERT_TRUE(whole.ok) << whole.text;
    ASSERT_EQ(whole.text, want);
    ASSERT_EQ(parse(doc, randomCuts(rng, doc.size())), whole);
    ASSERT_EQ(parse(doc, everyByte(doc.size()), JsonScanner::Kernel::Portable), whole);
    // Skipping members, which every kernel does its own quick way.
    std::string wantSkipped;
    canonical(root, wantSkipped, true);
    for (auto kernel : testing_support::scannerKernels()) {
      ASSERT_EQ(parse(doc, {}, kernel, true), (Parsed{true, wantSkipped}));
      ASSERT_EQ(parse(doc, randomCuts(rng, doc.size()), kernel, true), (Parsed{true, wantSkipped}));
    }
    ++agreed;
  }
  EXPECT_GT(agreed, 300);  // the oracle accepted enough documents to mean something
}

// Long skipped members, where the kernels pass whole blocks: strings full
// of brackets, escaped quotes and backslash runs on every block boundary,
// and runs of empty objects (as in managedFields) that close many brackets
// per block, with the skipped member ending at every offset among them.
TEST(JsonStream, LongSkipsAgreeAcrossKernels) {
  std::string inner;
  for (int i = 0; i < 200; ++i) {
    inner += R"({"s":"]}[{\\\"x)" + std::string(i % 7, '\\') + std::string(i % 7, '\\') + R"(","n":[1,[2,{}]]},)";
  }
  std::string fields;
  for (int i = 0; i < 70; ++i) {
    fields += R"("f:)" + std::string(i % 11, 'a') + R"(":{".":{},"k:{\"type\":\"R\"}":{"f:s":{},"f:t":[]}},)";
  }
  const std::string doc = R"({"odd":[)" + inner + R"(null],"field":{)" + fields + R"("z":{}},"even":[{"odd":")" +
                          std::string(300, '{') + R"("}],"ab":")" + std::string(64, 'q') + R"("})";
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(doc).get(root), simdjson::SUCCESS);
  std::string want;
  canonical(root, want, true);
  EXPECT_EQ(want, R"({"even":[{}],"ab":")" + std::string(64, 'q') + "\"}");
  std::mt19937 rng(9);
  for (auto kernel : testing_support::scannerKernels()) {
    EXPECT_EQ(parse(doc, {}, kernel, true), (Parsed{true, want}));
    for (int round = 0; round < 20; ++round) {
      EXPECT_EQ(parse(doc, randomCuts(rng, doc.size()), kernel, true), (Parsed{true, want}));
    }
  }
}

// A value nobody reads is passed over without being kept, however large.
TEST(JsonStream, SkippedValuesAreNotKept) {
  const std::string huge(8u << 20, 'z');
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"string", R"({"items":[],"blob":")" + huge + R"("})"},
      {"escaped string", R"({"blob":")" + std::string(1u << 20, '\\') + huge + R"(","items":[]})"},
      {"number", R"({"blob":1)" + std::string(1u << 20, '0') + R"(,"items":[]})"},
      {"nested", R"({"blob":[{"a":")" + huge + R"("}],"items":[]})"},
      {"key", R"({")" + huge + R"(":1,"items":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t nodes = 0;
    NodeFactsDecoder decoder([&](auto) { ++nodes; }, [&] { nodes = 0; });
    size_t peak = 0;
    for (size_t i = 0; i < c.text.size(); i += 16384) {
      ASSERT_TRUE(decoder.feed(std::string_view(c.text).substr(i, 16384))) << decoder.error().message();
      peak = std::max(peak, decoder.retainedBytes());
    }
    EXPECT_FALSE(decoder.finish());
    EXPECT_LE(peak, 4096u);
  }
}

TEST(JsonStream, LimitsEndRunawayBodies) {
  // The byte cap, whatever the pieces.
  NodeFactsDecoder capped([](auto) {}, [] {}, 100);
  EXPECT_TRUE(capped.feed(R"({"items":[)"));
  EXPECT_FALSE(capped.feed(std::string(95, ' ')));
  EXPECT_EQ(capped.error().message(), "failed to decode node list: items[0]: document larger than 100 bytes at byte 100");
  EXPECT_FALSE(capped.feed("]}"));  // stays failed
  capped.reset();
  EXPECT_TRUE(capped.feed(R"({"items":[]})"));
  EXPECT_FALSE(capped.finish());

  // A kept value over its bound fails instead of growing.
  std::string longName = R"({"items":[{"metadata":{"name":")" + std::string(JsonStream::kMaxValueBytes + 1, 'n') + "\"}}]}";
  NamespaceNamesDecoder names;
  bool fed = true;
  for (size_t i = 0; fed && i < longName.size(); i += 4096) fed = names.feed(std::string_view(longName).substr(i, 4096));
  EXPECT_FALSE(fed);
  EXPECT_EQ(names.error().message(), "failed to decode namespace list: items[0].metadata.name: string value too long at byte 30");

  // Nesting past the bound in skipped parts (the parts read: GrammarAndScalars).
  for (const std::string& text : {R"({"items":[{"spec":)" + std::string(200, '[') + std::string(200, ']') + "}]}",
                                  R"({"skipped":)" + std::string(200, '[') + std::string(200, ']') + "}"}) {
    SCOPED_TRACE(text);
    NodeFactsDecoder deep([](auto) {}, [] {});
    deep.feed(text);
    Error err = deep.finish();
    EXPECT_NE(err.message().find("nesting deeper than 128"), std::string::npos) << err.message();
  }
}

// The nesting limit holds in skipped parts as in visited ones, and the error
// names the byte whose bracket passes it, however the text is cut and
// whichever kernel scans it: also when the nesting goes past the limit and
// back within one 64-byte block, or the container past it is skipped.
TEST(JsonStream, NestingLimitAtTheSameByteHoweverCut) {
  auto repeat = [](size_t n, char c) { return std::string(n, c); };
  struct Case {
    const char* name;
    std::string text;
    bool skipOddNames;
    const char* want;  // the error; nullptr: accepted
  } cases[] = {
      {"skipped, straight down", R"({"skipped":)" + repeat(200, '[') + repeat(200, ']') + "}", false,
       "nesting deeper than 128 at byte 138"},
      // 120 open from byte 5 on; at byte 128 (a block's first) ten more open
      // and close again, and the block ends shallower than it began.
      {"skipped, past and back within a block",
       R"({"s":)" + repeat(120, '[') + "   " + repeat(10, '[') + repeat(10, ']') + repeat(120, ']') + "}", true,
       "nesting deeper than 128 at byte 135"},
      {"skipped, up to the limit and back within a block",
       R"({"s":)" + repeat(120, '[') + "   " + repeat(7, '[') + repeat(7, ']') + repeat(120, ']') + "}", true, nullptr},
      {"visited, past and back within a block",
       R"({"s":)" + repeat(120, '[') + "   " + repeat(10, '[') + repeat(10, ']') + repeat(120, ']') + "}", false,
       "s[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"},
      {"a skipped container below 128 visited ones",
       repeat(127, '[') + R"({"a":[]})" + repeat(127, ']'), true, "nesting deeper than 128 at byte 132"},
      {"a visited one there", repeat(127, '[') + R"({"ab":[]})" + repeat(127, ']'), true,
       "nesting deeper than 128 at byte 133"},
      {"brackets in strings do not count",
       R"({"x":"[[[[",")" + repeat(61, 'y') + R"(":)" + repeat(128, '[') + R"("]]")" + repeat(128, ']') + "}", true,
       "nesting deeper than 128 at byte 203"},
      {"brackets in strings do not count, at the limit",
       R"({"x":"[[[[",")" + repeat(61, 'y') + R"(":)" + repeat(127, '[') + R"("[[")" + repeat(127, ']') + "}", true,
       nullptr},
  };
  std::mt19937 rng(17);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed whole = parse(c.text, {}, JsonScanner::Kernel::Best, c.skipOddNames);
    if (c.want == nullptr) {
      EXPECT_TRUE(whole.ok) << whole.text;
    } else {
      EXPECT_FALSE(whole.ok);
      EXPECT_NE(whole.text.find(c.want), std::string::npos) << whole.text;
    }
    // Pieces of 7 and 1 bytes by turns, of 64 from several starts, a byte
    // at a time, at random.
    std::vector<std::vector<size_t>> cutsList = {everyByte(c.text.size())};
    std::vector<size_t> sevenOne;
    for (size_t at = 7; at < c.text.size(); at += sevenOne.size() % 2 ? 1 : 7) sevenOne.push_back(at);
    cutsList.push_back(sevenOne);
    for (size_t first : {1, 13, 63, 64}) {
      std::vector<size_t> blocks;
      for (size_t at = first; at < c.text.size(); at += 64) blocks.push_back(at);
      cutsList.push_back(blocks);
    }
    for (int i = 0; i < 5; ++i) cutsList.push_back(randomCuts(rng, c.text.size()));
    for (auto kernel : testing_support::scannerKernels()) {
      EXPECT_EQ(parse(c.text, {}, kernel, c.skipOddNames), whole);
      for (const auto& cuts : cutsList) EXPECT_EQ(parse(c.text, cuts, kernel, c.skipOddNames), whole);
    }
  }
}

// Node lists of random shape (members in any order, escaped names, nulls,
// empty and missing parts, decoys under other names): the Ready-count
// decoder reads what simdjson's DOM holds, fed whole and in random pieces.
TEST(Decoders, NodeConditionsAgreeWithSimdjson) {
  std::mt19937 rng(5);
  auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(options.begin()[rng() % options.size()]);
  };
  auto decoy = [&] {
    return pick({R"("x":1)", R"("labels":{"status":"True","conditions":[]})", R"("images":[{"names":["a","b\"c"]}])",
                 R"("message":"{\"status\":\"True\"}")", R"("n":null)"});
  };
  auto members = [&](std::vector<std::string> parts) {
    for (int i = rng() % 3; i > 0; --i) parts.push_back(decoy());
    std::shuffle(parts.begin(), parts.end(), rng);
    std::string out = "{";
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
    return out + "}";
  };
  auto condition = [&] {
    if (rng() % 8 == 0) return std::string("null");
    std::vector<std::string> parts = {R"("type":")" + pick({"Ready", "DiskPressure"}) + "\""};
    switch (rng() % 5) {
      case 0: break;
      case 1: parts.push_back(pick({R"("status":null)", R"("status":null)"})); break;
      default:
        parts.push_back(pick({R"("status")", R"("status")"}) + ":" +
                        pick({R"("True")", R"("False")", R"("Unknown")", R"("True")", R"("")"}));
    }
    return members(parts);
  };
  auto node = [&] {
    if (rng() % 10 == 0) return std::string("null");
    std::vector<std::string> parts = {R"("metadata":{"name":"n"})"};
    if (rng() % 6 != 0) {
      std::vector<std::string> status;
      switch (rng() % 6) {
        case 0: break;
        case 1: status.push_back(R"("conditions":null)"); break;
        default: {
          std::string list = "[";
          for (int i = rng() % 5; i > 0; --i) list += condition() + (i > 1 ? "," : "");
          status.push_back(R"("conditions":)" + list + "]");
        }
      }
      parts.push_back(rng() % 8 == 0 ? R"("status":null)" : R"("status":)" + members(status));
    }
    return members(parts);
  };

  // What the DOM says each node's last condition status is.
  auto oracle = [](simdjson::dom::element root) {
    std::string out;
    simdjson::dom::array items;
    if (root["items"].get(items) != simdjson::SUCCESS) return out;
    for (simdjson::dom::element item : items) {
      simdjson::dom::array conditions;
      if (item.is_null() || item["status"]["conditions"].get(conditions) != simdjson::SUCCESS ||
          conditions.size() == 0) {
        out += "-;";
        continue;
      }
      simdjson::dom::element last = conditions.at(conditions.size() - 1);
      std::string_view status;
      if (last.is_null() || last["status"].get(status) != simdjson::SUCCESS) status = "";
      out += std::string(status) + ";";
    }
    return out;
  };

  simdjson::dom::parser parser;
  for (int round = 0; round < 300; ++round) {
    std::string items = "[";
    for (int i = rng() % 6; i > 0; --i) items += node() + (i > 1 ? "," : "");
    items += "]";
    const std::string body = members({R"("kind":"NodeList")", R"("items":)" + items});
    SCOPED_TRACE(body);
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(body).get(root), simdjson::SUCCESS);
    const std::string want = oracle(root);

    std::string got;
    NodeFactsDecoder decoder([&](const NodeFacts& n) { got += n.lastConditionStatus ? *n.lastConditionStatus + ";" : "-;"; },
                                  [&] { got.clear(); });
    std::vector<size_t> cuts = randomCuts(rng, body.size());
    size_t start = 0;
    for (size_t cut : cuts) {
      ASSERT_TRUE(decoder.feed(std::string_view(body).substr(start, cut - start))) << decoder.error().message();
      start = cut;
    }
    ASSERT_TRUE(decoder.feed(std::string_view(body).substr(start))) << decoder.error().message();
    ASSERT_FALSE(decoder.finish()) << decoder.finish().message();
    EXPECT_EQ(got, want);
  }
}

// Each decoder reads the same from a body fed whole, byte by byte and in
// random pieces: escapes, keys and values cut anywhere, a backslash at a
// piece's end.
TEST(Decoders, SameResultHoweverTheBodyIsCut) {
  using Run = std::function<std::string(const std::vector<std::string_view>&)>;
  auto feedAll = [](BodyDecoder& d, const std::vector<std::string_view>& pieces) {
    for (auto p : pieces) {
      if (!d.feed(p)) break;
    }
    return d.finish();
  };
  // A restart takes back the nodes reported before it.
  Run nodes = [&](const std::vector<std::string_view>& pieces) {
    std::string out;
    NodeFactsDecoder d([&](const NodeFacts& n) { out += n.lastConditionStatus ? *n.lastConditionStatus + ";" : "-;"; },
                            [&] { out.clear(); });
    Error err = feedAll(d, pieces);
    return err ? err.message() : out;
  };
  Run page = [&](const std::vector<std::string_view>& pieces) {
    NodeListPageDecoder d;
    if (Error err = feedAll(d, pieces)) return err.message();
    std::string out = d.page().resourceVersion + "|" + d.page().continueToken;
    for (const auto& n : d.page().items) out += "|" + n.name + "@" + n.resourceVersion;
    return out;
  };
  Run namespaces = [&](const std::vector<std::string_view>& pieces) {
    NamespaceNamesDecoder d;
    if (Error err = feedAll(d, pieces)) return err.message();
    std::string out;
    for (const auto& n : d.names()) out += n + ";";
    return out;
  };
  Run pod = [&](const std::vector<std::string_view>& pieces) {
    PodDecoder d;
    if (Error err = feedAll(d, pieces)) return err.message();
    return d.pod().nodeName + "@" + std::to_string(d.pod().creationTime);
  };
  struct Case {
    const char* name;
    Run run;
    std::string body;
    std::string want;
  } cases[] = {
      {"nodes", nodes,
       R"({"kind":"NodeList","metadata":{"x":"\\\""},"items":[{"metadata":{"name":"a\"b","annotations":{"k":"{\"conditions\":[{\"status\":\"True\"}]}"}},)"
       R"("status":{"conditions":[{"status":"False"},{"st\u0061tus":"Tr\u0075e","reason":"\\"}]}},null,{"status":{"conditions":[]}}]})",
       "True;-;-;"},
      {"nodes, items repeated", nodes,
       R"({"items":[{"status":{"conditions":[{"status":"True"}]}}],"items":[{"status":{"conditions":[{"status":"True"}]}},{}]})",
       "True;-;"},
      {"nodes with an error", nodes, R"({"items":[{"status":{"conditions":[{"status":"True"}]}},{"status":{"conditions":7}}]})",
       "failed to decode node list: items[1].status.conditions: unexpected JSON type"},
      {"page", page,
       R"({"items":[{"metadata":{"name":"n\u00e9","resourceVersion":"1"}},{"spec":{"\\":"\\\\"},"metadata":{"resourceVersion":"22","name":"b"}}],)"
       R"("metadata":{"continue":"eyJ2\/IjoxfQ==","resourceVersion":"23"}})",
       "23|eyJ2/IjoxfQ==|n\xC3\xA9@1|b@22"},
      {"page, items and metadata repeated", page,
       R"({"metadata":{"continue":"c"},"items":[{"metadata":{"name":"x"}}],"items":[{"metadata":{"name":"a"}},{}],)"
       R"("metadata":{"resourceVersion":"2"}})",
       "2|c|a@|@"},
      {"namespaces, items repeated", namespaces,
       R"({"items":[{"metadata":{"name":"x"}}],"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})", "a;b;"},
      {"namespaces", namespaces,
       R"({"items":[{"metadata":{"labels":{"name":"no"},"name":"def\\ault"}},{"metadata":null},{"metadata":{"name":"\ud83d\ude00"}}]})",
       "def\\ault;;\xF0\x9F\x98\x80;"},
      {"pod", pod,
       R"({"metadata":{"annotations":{"x":"\"}\""},"creationTimestamp":"2024-05-01T12:34:56Z"},"spec":{"containers":[{"args":["\\"]}],"nodeName":"n\\1"}})",
       "n\\1@1714566896"},
      // Found by fuzzing: nesting past the limit in a skipped member, where
      // the error's byte offset once depended on the cut.
      {"pod nested too deep", pod,
       std::string(
           "{\"spec\":{\"n\x8c\xdd\x9b\xdd\xc5pec\":{\"no.details\"n\"},\"met\x0b\x00""aec\":{\"no\"details"
           "\"n\"},\"met00000056\"creationTimesta0000000000000000\x03\x03soudct\x9creati\"ER\x15O{{{{{{{{{{{"
           "{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{"
           "{{{{{{{{{{{{{{{{{{{{{R\"\"items\"tamp\"56.999&02:00\"}}",
           286),
       "failed to decode pod: spec: nesting deeper than 128 at byte 254"},
      {"pod cut short", pod, R"({"metadata":{"creationTimestamp":"2024-05-01T12:34:56Z"},"spec":{"nodeName":"n)",
       "failed to decode pod: spec.nodeName: unterminated string at byte 76"},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view body = c.body;
    EXPECT_EQ(c.run({body}), c.want);
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    EXPECT_EQ(c.run(bytes), c.want);
    for (int round = 0; round < 50; ++round) {
      std::vector<std::string_view> pieces;
      size_t start = 0;
      for (size_t cut : randomCuts(rng, body.size())) {
        pieces.push_back(body.substr(start, cut - start));
        start = cut;
      }
      pieces.push_back(body.substr(start));
      EXPECT_EQ(c.run(pieces), c.want);
    }
  }
}

}  // namespace

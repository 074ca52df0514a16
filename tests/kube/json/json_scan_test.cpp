#include "kube/json/json_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testing/scanner_kernels.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

struct Found {
  std::vector<size_t> events, opens, closes, backslashes;
  bool operator==(const Found&) const = default;
};

// Byte by byte, the plain way: a byte is escaped after an odd run of
// backslashes; unescaped quotes open and close strings; outside strings
// brackets, ':' and ',' count, and so does the first byte of each run of
// bytes that are neither those, quotes nor white space.
Found reference(std::string_view text) {
  Found f;
  bool inString = false;
  bool prevWord = false;
  size_t backslashes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool escaped = backslashes % 2 == 1;
    backslashes = c == '\\' ? backslashes + 1 : 0;
    if (c == '\\') f.backslashes.push_back(i);
    bool word = false;
    if (c == '"' && !escaped) {
      f.events.push_back(i);
      inString = !inString;
    } else if (!inString && c != '"') {
      if (c == '{' || c == '[') {
        f.events.push_back(i);
        f.opens.push_back(i);
      } else if (c == '}' || c == ']') {
        f.events.push_back(i);
        f.closes.push_back(i);
      } else if (c == ':' || c == ',') {
        f.events.push_back(i);
      } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        word = true;
        if (!prevWord) f.events.push_back(i);
      }
    }
    prevWord = word;
  }
  return f;
}

void collect(const JsonBlockMasks& m, size_t base, size_t n, Found& f) {
  for (size_t i = 0; i < n; ++i) {
    if ((m.events >> i) & 1) f.events.push_back(base + i);
    if ((m.open >> i) & 1) f.opens.push_back(base + i);
    if ((m.close >> i) & 1) f.closes.push_back(base + i);
    if ((m.backslash >> i) & 1) f.backslashes.push_back(base + i);
  }
  EXPECT_EQ(m.openCount, static_cast<uint32_t>(__builtin_popcountll(m.open)));
  EXPECT_EQ(m.closeCount, static_cast<uint32_t>(__builtin_popcountll(m.close)));
}

// Scans text handed over in pieces of the given sizes (the last takes the rest).
Found scanPieces(JsonScanner::Kernel kernel, std::string_view text, const std::vector<size_t>& cuts) {
  JsonScanner scanner(kernel);
  Found f;
  size_t pos = 0;
  auto scanPiece = [&](std::string_view piece) {
    size_t at = 0;
    JsonBlockMasks masks[JsonScanner::kMaxBatch];
    while (piece.size() - at >= 64) {
      const size_t blocks = std::min((piece.size() - at) / 64, JsonScanner::kMaxBatch);
      scanner.scan(piece.data() + at, blocks, masks);
      for (size_t b = 0; b < blocks; ++b) collect(masks[b], pos + at + 64 * b, 64, f);
      at += 64 * blocks;
    }
    if (at < piece.size()) {
      scanner.scanPartial(piece.data() + at, piece.size() - at, masks[0]);
      collect(masks[0], pos + at, piece.size() - at, f);
    }
    pos += piece.size();
  };
  size_t start = 0;
  for (size_t cut : cuts) {
    if (cut <= start || cut >= text.size()) continue;
    scanPiece(text.substr(start, cut - start));
    start = cut;
  }
  scanPiece(text.substr(start));
  return f;
}

// Every kernel this CPU runs: AVX2 (where it has it), SSE2 and the portable
// one on x86-64; NEON and the portable one on arm64.
const std::vector<JsonScanner::Kernel> kKernels = testing_support::scannerKernels();

// The best kernel is the SIMD one of the architecture the build is for, a
// kernel of another architecture falls back to it, and every one runs.
TEST(JsonScanner, KernelsOfThisArchitecture) {
  std::vector<std::string> names;
  for (auto kernel : kKernels) names.push_back(JsonScanner(kernel).kernelName());
  const std::string best = JsonScanner().kernelName();
#if defined(__x86_64__)
  EXPECT_TRUE(best == "avx2" || best == "sse2") << best;
  EXPECT_EQ(JsonScanner(JsonScanner::Kernel::Sse2).kernelName(), std::string("sse2"));
  EXPECT_EQ(JsonScanner(JsonScanner::Kernel::Neon).kernelName(), best);
  EXPECT_EQ(names.back(), "portable");
  EXPECT_EQ(names.size(), best == "avx2" ? 3u : 2u);
#elif defined(__aarch64__)
  EXPECT_EQ(best, "neon");
  EXPECT_EQ(JsonScanner(JsonScanner::Kernel::Avx2).kernelName(), best);
  EXPECT_EQ(JsonScanner(JsonScanner::Kernel::Sse2).kernelName(), best);
  EXPECT_EQ(names, (std::vector<std::string>{"neon", "portable"}));
#else
  EXPECT_EQ(names, (std::vector<std::string>{"portable"}));
#endif
  EXPECT_EQ(JsonScanner(JsonScanner::Kernel::Portable).kernelName(), std::string("portable"));
}

// Random text dense in quotes and backslashes, so escapes, runs of
// backslashes and strings cross every block and piece boundary.
TEST(JsonScanner, AgreesWithByteByByteScan) {
  std::mt19937 rng(7);
  const std::string alphabet = "\"\"\\\\\\{}[]:, \nab1";
  for (int round = 0; round < 400; ++round) {
    std::string text(rng() % 400, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    const Found want = reference(text);
    std::vector<size_t> cuts;
    for (int i = rng() % 6; i > 0; --i) cuts.push_back(text.empty() ? 0 : rng() % text.size());
    std::sort(cuts.begin(), cuts.end());
    for (auto kernel : kKernels) {
      SCOPED_TRACE(testing::Message() << "round " << round << " kernel " << JsonScanner(kernel).kernelName());
      ASSERT_EQ(scanPieces(kernel, text, {}), want);
      ASSERT_EQ(scanPieces(kernel, text, cuts), want);
    }
  }
}

TEST(JsonScanner, EdgesOfBlocksAndPieces) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      // A backslash run ending at byte 63 escapes byte 64 only when odd.
      {"odd run at block end", std::string(62, 'x') + "\"\\" + "\"a\"" + std::string(70, ' ') + "{}"},
      {"even run at block end", std::string(61, 'x') + "\"\\\\" + "\"{}" + std::string(70, ' ')},
      {"string across blocks", "\"" + std::string(200, '{') + "\" [1]"},
      {"word across blocks", std::string(63, ' ') + "12345 true"},
      {"escaped quote at byte 64", std::string(62, ' ') + "\"\\\"\"{" + std::string(64, ' ') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Found want = reference(c.text);
    for (auto kernel : kKernels) {
      EXPECT_EQ(scanPieces(kernel, c.text, {}), want);
      std::vector<size_t> everyByte;
      for (size_t i = 1; i < c.text.size(); ++i) everyByte.push_back(i);
      EXPECT_EQ(scanPieces(kernel, c.text, everyByte), want);
      EXPECT_EQ(scanPieces(kernel, c.text, {63, 64, 65, 127}), want);
    }
  }
}

}  // namespace

namespace {

// skip() passes a block only when the skipped container cannot end in it
// and no byte in it can be nested deeper than the limit; the parser walks
// any other block bracket by bracket.
TEST(JsonScanner, SkipStopsWhereTheLimitCouldBePassed) {
  auto block = [](std::string head) { return head + std::string(64 - head.size(), ' '); };
  struct Case {
    const char* name;
    std::string text;  // whole blocks
    size_t depth;      // open on entry
    size_t maxDepth;
    size_t wantBlocks;
    size_t wantDepth;
  } cases[] = {
      {"plain blocks", block("[1,{\"a\":2}],[") + block("]"), 3, 128, 2, 3},
      {"the container may end", block("]]"), 2, 128, 0, 2},
      {"ends short of it", block("]"), 2, 128, 1, 1},
      {"up to the limit and back", block("[[[[[[]]]]]]"), 122, 128, 1, 122},
      {"past the limit and back", block("[[[[[[[]]]]]]]"), 122, 128, 0, 122},
      {"brackets in strings do not count", block("\"[[[[[[[[\""), 122, 128, 1, 122},
      {"the second block passes it", block("[") + block("[[[[[[[]]]]]]]") + block(""), 121, 128, 1, 122},
      {"empty objects close nothing", block(R"({"a":{},"b":{},"c":[]}])"), 2, 128, 1, 1},
      {"the end after empty objects", block(R"({},{},[]],)"), 1, 128, 0, 1},
      {"as many closes, but never to zero", block("],[1]"), 2, 128, 1, 1},
      {"as many closes, and to zero", block("[1]],"), 1, 128, 0, 1},
  };
  for (const auto& c : cases) {
    for (auto kernel : kKernels) {
      SCOPED_TRACE(testing::Message() << c.name << ", kernel " << JsonScanner(kernel).kernelName());
      JsonScanner scanner(kernel);
      size_t depth = c.depth;
      EXPECT_EQ(scanner.skip(c.text.data(), c.text.size() / 64, depth, c.maxDepth), c.wantBlocks);
      EXPECT_EQ(depth, c.wantDepth);
    }
  }
}

}  // namespace

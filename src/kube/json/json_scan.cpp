#include "kube/json/json_scan.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace rebalancer::kube {

namespace {

#define JSON_SCAN_INLINE inline __attribute__((always_inline))

using State = JsonScanner::State;

constexpr uint64_t kEvenBits = 0x5555555555555555ULL;
constexpr uint64_t kOddBits = ~kEvenBits;

// Byte classes of one block, before string and escape handling.
struct RawMasks {
  uint64_t quote;
  uint64_t backslash;
  uint64_t open;     // { [
  uint64_t close;    // } ]
  uint64_t sep;      // : ,
  uint64_t notWord;  // brackets, separators, quotes and white space
};

// The bytes escaped by a backslash: those after an odd-length run of
// backslashes. A run that starts on an even bit and has odd length ends on
// an odd bit, and the other way round, so one addition per start parity
// finds every run's end. `carry` holds whether byte 0 is escaped on entry;
// on return, whether byte 64 is (valid for whole blocks only).
JSON_SCAN_INLINE uint64_t escapedBytes(uint64_t backslash, uint64_t& carry) {
  const uint64_t in = carry;
  if (backslash == 0) {
    carry = 0;
    return in;
  }
  const uint64_t runs = backslash & ~in;  // an escaped backslash starts nothing
  const uint64_t starts = runs & ~(runs << 1);
  const uint64_t evenEnds = (runs + (starts & kEvenBits)) & ~runs;
  uint64_t oddSum;
  carry = __builtin_add_overflow(runs, starts & kOddBits, &oddSum) ? 1 : 0;
  const uint64_t oddEnds = oddSum & ~runs;
  return (evenEnds & kOddBits) | (oddEnds & kEvenBits) | in;
}

JSON_SCAN_INLINE uint64_t prefixXorShifts(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The quotes that open or close strings, with the escape state they need.
struct Quotes {
  uint64_t quote;
  uint64_t escaped;
  uint64_t escapeCarry;
};

JSON_SCAN_INLINE Quotes findQuotes(const RawMasks& r, const State& s) {
  Quotes q;
  q.escapeCarry = s.escaped;
  q.escaped = escapedBytes(r.backslash, q.escapeCarry);
  q.quote = r.quote & ~q.escaped;
  return q;
}

// Everything after classification; quotePrefix is the prefix XOR of
// q.quote, and n the number of valid bytes (64 for a whole block; fewer
// bytes were padded with spaces).
JSON_SCAN_INLINE JsonBlockMasks finishBlock(const RawMasks& r, const Quotes& q, uint64_t quotePrefix,
                                            State& s, unsigned n) {
  // 1 from an opening quote up to (not including) its closing quote.
  const uint64_t inString = quotePrefix ^ s.inString;
  const uint64_t outside = ~inString;
  const uint64_t word = ~r.notWord & outside;
  const uint64_t wordStarts = word & ~((word << 1) | s.inWord);
  const uint64_t valid = n == 64 ? ~0ULL : (1ULL << n) - 1;

  JsonBlockMasks m;
  m.open = r.open & outside & valid;
  m.close = r.close & outside & valid;
  m.backslash = r.backslash & valid;
  m.events = (m.open | m.close | (r.sep & outside) | q.quote | wordStarts) & valid;
  m.openCount = static_cast<uint32_t>(__builtin_popcountll(m.open));
  m.closeCount = static_cast<uint32_t>(__builtin_popcountll(m.close));

  if (n == 64) {
    s.escaped = q.escapeCarry;
    s.inString = static_cast<uint64_t>(static_cast<int64_t>(inString) >> 63);
    s.inWord = word >> 63;
  } else {
    s.escaped = (q.escaped >> n) & 1;
    s.inString = 0 - ((inString >> (n - 1)) & 1);
    s.inWord = (word >> (n - 1)) & 1;
  }
  return m;
}

JSON_SCAN_INLINE JsonBlockMasks finishPlain(const RawMasks& r, State& s, unsigned n) {
  const Quotes q = findQuotes(r, s);
  return finishBlock(r, q, prefixXorShifts(q.quote), s, n);
}

// Whether a skipped container `depth` brackets deep ends within a block
// holding more closing brackets than that: when the unpaired ones are still
// as many, its brackets are walked in order.
JSON_SCAN_INLINE bool endsHere(uint64_t open, uint64_t close, size_t depth) {
  const uint64_t pairedOpens = open & (close >> 1);
  close = unpairedCloses(open, close);
  open &= ~pairedOpens;
  if (static_cast<size_t>(__builtin_popcountll(close)) < depth) return false;
  for (uint64_t brackets = open | close; brackets != 0; brackets &= brackets - 1) {
    const uint64_t bit = brackets & (0 - brackets);
    if (open & bit) {
      ++depth;
    } else if (--depth == 0) {
      return true;
    }
  }
  return false;
}

// One block of skip(): false, with nothing changed, when the block must be
// parsed instead. The byte after a passed block is inside the container,
// where word starts do not matter, so inWord restarts at 0. Nesting may go
// past maxDepth and back within a block, so a block whose opening brackets
// could carry the depth past it is left to the parser, which walks it
// bracket by bracket.
JSON_SCAN_INLINE bool skipBlock(const RawMasks& r, const Quotes& q, uint64_t quotePrefix, State& s,
                                size_t& depth, size_t maxDepth) {
  const uint64_t outside = ~(quotePrefix ^ s.inString);
  const uint64_t open = r.open & outside;
  const uint64_t close = r.close & outside;
  const size_t closes = static_cast<size_t>(__builtin_popcountll(close));
  const size_t opens = static_cast<size_t>(__builtin_popcountll(open));
  if (depth + opens > maxDepth || (closes >= depth && endsHere(open, close, depth))) return false;
  depth = depth + opens - closes;
  s.escaped = q.escapeCarry;
  s.inString = static_cast<uint64_t>(static_cast<int64_t>(~outside) >> 63);
  s.inWord = 0;
  return true;
}

// The kernels below repeat one computation on purpose: each is the same
// classification of 64 bytes written for one instruction set (plain C++;
// SSE2 and AVX2 on x86-64, NEON on arm64), chosen at run time by what the CPU
// has. They must agree bit for bit; json_scan_test runs every case on each of
// them.

// ---- portable kernel --------------------------------------------------

enum : uint8_t { kQuote = 1, kBackslash = 2, kOpen = 4, kClose = 8, kSep = 16, kSpace = 32 };

struct ClassTable {
  uint8_t c[256] = {};
  constexpr ClassTable() {
    c[uint8_t('"')] = kQuote;
    c[uint8_t('\\')] = kBackslash;
    c[uint8_t('{')] = c[uint8_t('[')] = kOpen;
    c[uint8_t('}')] = c[uint8_t(']')] = kClose;
    c[uint8_t(':')] = c[uint8_t(',')] = kSep;
    c[uint8_t(' ')] = c[uint8_t('\t')] = c[uint8_t('\n')] = c[uint8_t('\r')] = kSpace;
  }
};
constexpr ClassTable kClasses;

RawMasks classifyPortable(const char* p) {
  RawMasks r{};
  for (unsigned i = 0; i < 64; ++i) {
    const uint8_t c = kClasses.c[static_cast<uint8_t>(p[i])];
    const uint64_t bit = 1ULL << i;
    if (c & kQuote) r.quote |= bit;
    if (c & kBackslash) r.backslash |= bit;
    if (c & kOpen) r.open |= bit;
    if (c & kClose) r.close |= bit;
    if (c & kSep) r.sep |= bit;
    if (c & (kQuote | kOpen | kClose | kSep | kSpace)) r.notWord |= bit;
  }
  return r;
}

void scanPortable(const char* p, size_t blocks, State& s, JsonBlockMasks* out) {
  for (size_t b = 0; b < blocks; ++b) {
    out[b] = finishPlain(classifyPortable(p + 64 * b), s, 64);
  }
}

size_t skipPortable(const char* p, size_t blocks, State& s, size_t& depth, size_t maxDepth) {
  for (size_t b = 0; b < blocks; ++b) {
    const RawMasks r = classifyPortable(p + 64 * b);
    const Quotes q = findQuotes(r, s);
    if (!skipBlock(r, q, prefixXorShifts(q.quote), s, depth, maxDepth)) return b;
  }
  return blocks;
}

#if defined(__x86_64__)

// ---- SSE2 kernel (every x86-64) ----------------------------------------

JSON_SCAN_INLINE RawMasks classifySse2(const char* p) {
  RawMasks r{};
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lowerCase = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  const __m128i colon = _mm_set1_epi8(':'), comma = _mm_set1_epi8(',');
  const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  for (unsigned i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    // '[' and ']' differ from '{' and '}' only in bit 0x20.
    const __m128i folded = _mm_or_si128(v, lowerCase);
    const __m128i q = _mm_cmpeq_epi8(v, quote);
    const __m128i o = _mm_cmpeq_epi8(folded, open);
    const __m128i c = _mm_cmpeq_epi8(folded, close);
    const __m128i sep = _mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, comma));
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    const __m128i notWord = _mm_or_si128(_mm_or_si128(q, sep), _mm_or_si128(_mm_or_si128(o, c), ws));
    const unsigned shift = 16 * i;
    r.quote |= uint64_t(uint16_t(_mm_movemask_epi8(q))) << shift;
    r.backslash |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)))) << shift;
    r.open |= uint64_t(uint16_t(_mm_movemask_epi8(o))) << shift;
    r.close |= uint64_t(uint16_t(_mm_movemask_epi8(c))) << shift;
    r.sep |= uint64_t(uint16_t(_mm_movemask_epi8(sep))) << shift;
    r.notWord |= uint64_t(uint16_t(_mm_movemask_epi8(notWord))) << shift;
  }
  return r;
}

void scanSse2(const char* p, size_t blocks, State& s, JsonBlockMasks* out) {
  for (size_t b = 0; b < blocks; ++b) {
    out[b] = finishPlain(classifySse2(p + 64 * b), s, 64);
  }
}

// Only what skipping needs: quotes, backslashes and brackets.
JSON_SCAN_INLINE RawMasks classifyBracketsSse2(const char* p) {
  RawMasks r{};
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lowerCase = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  for (unsigned i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i folded = _mm_or_si128(v, lowerCase);
    const unsigned shift = 16 * i;
    r.quote |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << shift;
    r.backslash |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)))) << shift;
    r.open |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, open)))) << shift;
    r.close |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, close)))) << shift;
  }
  return r;
}

size_t skipSse2(const char* p, size_t blocks, State& s, size_t& depth, size_t maxDepth) {
  for (size_t b = 0; b < blocks; ++b) {
    const RawMasks r = classifyBracketsSse2(p + 64 * b);
    const Quotes q = findQuotes(r, s);
    if (!skipBlock(r, q, prefixXorShifts(q.quote), s, depth, maxDepth)) return b;
  }
  return blocks;
}

// ---- AVX2 kernel ------------------------------------------------------

#define JSON_AVX2 __attribute__((target("avx2,pclmul,bmi,popcnt")))

JSON_AVX2 JSON_SCAN_INLINE uint64_t prefixXorClmul(uint64_t x) {
  const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i r = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), all, 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

JSON_AVX2 JSON_SCAN_INLINE uint64_t mask32(__m256i v) {
  return uint64_t(uint32_t(_mm256_movemask_epi8(v)));
}

// The classes of the bytes that end a bare word, one bit each, looked up
// by each half of a byte (shuffle tables): a byte is in a class when both
// its low and its high half are. Bytes from 0x80 up look up nothing.
enum : uint8_t {
  kTabBit = 0x01, kLfBit = 0x02, kCrBit = 0x04, kSpaceBit = 0x08,
  kCommaBit = 0x10, kColonBit = 0x20, kOpenBit = 0x40, kCloseBit = 0x80,
};

// The classes of 32 bytes, a bit per byte.
struct HalfMasks {
  uint32_t quote, backslash, open, close, notSep, classless;
};

JSON_AVX2 JSON_SCAN_INLINE HalfMasks classifyHalfAvx2(__m256i v) {
  // By the low half: ' ' 0x20, '\t' 0x09, '\n' 0x0A, ':' 0x3A, '[' '{' 0x5B 0x7B, ',' 0x2C, '\r' 0x0D, ']' '}' 0x5D 0x7D.
  const __m256i lowHalf = _mm256_setr_epi8(
      kSpaceBit, 0, 0, 0, 0, 0, 0, 0, 0, kTabBit, kLfBit | kColonBit, kOpenBit, kCommaBit, static_cast<char>(kCrBit | kCloseBit), 0, 0,
      kSpaceBit, 0, 0, 0, 0, 0, 0, 0, 0, kTabBit, kLfBit | kColonBit, kOpenBit, kCommaBit, static_cast<char>(kCrBit | kCloseBit), 0, 0);
  const __m256i highHalf = _mm256_setr_epi8(
      kTabBit | kLfBit | kCrBit, 0, kSpaceBit | kCommaBit, kColonBit, 0, static_cast<char>(kOpenBit | kCloseBit), 0,
      static_cast<char>(kOpenBit | kCloseBit), 0, 0, 0, 0, 0, 0, 0, 0,
      kTabBit | kLfBit | kCrBit, 0, kSpaceBit | kCommaBit, kColonBit, 0, static_cast<char>(kOpenBit | kCloseBit), 0,
      static_cast<char>(kOpenBit | kCloseBit), 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
  const __m256i classes = _mm256_and_si256(_mm256_shuffle_epi8(lowHalf, v), _mm256_shuffle_epi8(highHalf, high));
  HalfMasks h;
  h.quote = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'))));
  h.backslash = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
  h.close = static_cast<uint32_t>(_mm256_movemask_epi8(classes));                               // kCloseBit is bit 7
  h.open = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_add_epi8(classes, classes)));      // kOpenBit, moved there
  const __m256i separators = _mm256_and_si256(classes, _mm256_set1_epi8(kCommaBit | kColonBit));
  h.notSep = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(separators, zero)));
  h.classless = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(classes, zero)));
  return h;
}

JSON_AVX2 JSON_SCAN_INLINE RawMasks classifyAvx2(const char* p) {
  const HalfMasks a = classifyHalfAvx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  const HalfMasks b = classifyHalfAvx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
  auto join = [](uint32_t low, uint32_t high) { return low | uint64_t{high} << 32; };
  RawMasks r;
  r.quote = join(a.quote, b.quote);
  r.backslash = join(a.backslash, b.backslash);
  r.open = join(a.open, b.open);
  r.close = join(a.close, b.close);
  r.sep = ~join(a.notSep, b.notSep);
  r.notWord = ~join(a.classless, b.classless) | r.quote;
  return r;
}

JSON_AVX2 void scanAvx2(const char* p, size_t blocks, State& s, JsonBlockMasks* out) {
  for (size_t b = 0; b < blocks; ++b) {
    const RawMasks r = classifyAvx2(p + 64 * b);
    const Quotes q = findQuotes(r, s);
    out[b] = finishBlock(r, q, prefixXorClmul(q.quote), s, 64);
  }
}

JSON_AVX2 JSON_SCAN_INLINE RawMasks classifyBracketsAvx2(const char* p) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
  const __m256i lowerCase = _mm256_set1_epi8(0x20);
  const __m256i open = _mm256_set1_epi8('{'), close = _mm256_set1_epi8('}');
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i foldedA = _mm256_or_si256(a, lowerCase), foldedB = _mm256_or_si256(b, lowerCase);
  RawMasks r{};
  r.quote = mask32(_mm256_cmpeq_epi8(a, quote)) | mask32(_mm256_cmpeq_epi8(b, quote)) << 32;
  r.backslash = mask32(_mm256_cmpeq_epi8(a, backslash)) | mask32(_mm256_cmpeq_epi8(b, backslash)) << 32;
  r.open = mask32(_mm256_cmpeq_epi8(foldedA, open)) | mask32(_mm256_cmpeq_epi8(foldedB, open)) << 32;
  r.close = mask32(_mm256_cmpeq_epi8(foldedA, close)) | mask32(_mm256_cmpeq_epi8(foldedB, close)) << 32;
  return r;
}

JSON_AVX2 size_t skipAvx2(const char* p, size_t blocks, State& s, size_t& depth, size_t maxDepth) {
  for (size_t b = 0; b < blocks; ++b) {
    const RawMasks r = classifyBracketsAvx2(p + 64 * b);
    const Quotes q = findQuotes(r, s);
    if (!skipBlock(r, q, prefixXorClmul(q.quote), s, depth, maxDepth)) return b;
  }
  return blocks;
}

JSON_AVX2 void scanPartialAvx2(const char* p, unsigned n, State& s, JsonBlockMasks& out) {
  const RawMasks r = classifyAvx2(p);
  const Quotes q = findQuotes(r, s);
  out = finishBlock(r, q, prefixXorClmul(q.quote), s, n);
}

#endif

#if defined(__aarch64__)

// ---- NEON kernel (every arm64) ---------------------------------------------
// NEON (Advanced SIMD) is part of every AArch64 CPU, as SSE2 is of every
// x86-64 one, so it needs no run-time check. NEON has no movemask: each
// comparison result (0x00 or 0xFF per byte) keeps one bit per byte, bit i of
// byte i % 8, and three rounds of pairwise additions pack the 4 x 16 bytes of
// a block into its 64-bit mask, byte 0 in bit 0.

JSON_SCAN_INLINE uint64_t maskNeon(uint8x16_t m0, uint8x16_t m1, uint8x16_t m2, uint8x16_t m3) {
  const uint8x16_t bits = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t sum01 = vpaddq_u8(vandq_u8(m0, bits), vandq_u8(m1, bits));
  const uint8x16_t sum23 = vpaddq_u8(vandq_u8(m2, bits), vandq_u8(m3, bits));
  const uint8x16_t sum = vpaddq_u8(sum01, sum23);
  return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(sum, sum)), 0);
}

// The byte classes of the four 16-byte quarters of a block.
struct NeonClasses {
  uint8x16_t quote[4], backslash[4], open[4], close[4], sep[4], notWord[4];
};

JSON_SCAN_INLINE RawMasks classifyNeon(const char* p) {
  const uint8_t* u = reinterpret_cast<const uint8_t*>(p);
  const uint8x16_t quote = vdupq_n_u8('"'), backslash = vdupq_n_u8('\\');
  const uint8x16_t lowerCase = vdupq_n_u8(0x20);
  const uint8x16_t open = vdupq_n_u8('{'), close = vdupq_n_u8('}');
  const uint8x16_t colon = vdupq_n_u8(':'), comma = vdupq_n_u8(',');
  const uint8x16_t space = vdupq_n_u8(' '), tab = vdupq_n_u8('\t');
  const uint8x16_t lf = vdupq_n_u8('\n'), cr = vdupq_n_u8('\r');
  NeonClasses k;
  for (unsigned i = 0; i < 4; ++i) {
    const uint8x16_t v = vld1q_u8(u + 16 * i);
    // '[' and ']' differ from '{' and '}' only in bit 0x20.
    const uint8x16_t folded = vorrq_u8(v, lowerCase);
    k.quote[i] = vceqq_u8(v, quote);
    k.backslash[i] = vceqq_u8(v, backslash);
    k.open[i] = vceqq_u8(folded, open);
    k.close[i] = vceqq_u8(folded, close);
    k.sep[i] = vorrq_u8(vceqq_u8(v, colon), vceqq_u8(v, comma));
    const uint8x16_t ws = vorrq_u8(vorrq_u8(vceqq_u8(v, space), vceqq_u8(v, tab)),
                                   vorrq_u8(vceqq_u8(v, lf), vceqq_u8(v, cr)));
    k.notWord[i] = vorrq_u8(vorrq_u8(k.quote[i], k.sep[i]), vorrq_u8(vorrq_u8(k.open[i], k.close[i]), ws));
  }
  RawMasks r;
  r.quote = maskNeon(k.quote[0], k.quote[1], k.quote[2], k.quote[3]);
  r.backslash = maskNeon(k.backslash[0], k.backslash[1], k.backslash[2], k.backslash[3]);
  r.open = maskNeon(k.open[0], k.open[1], k.open[2], k.open[3]);
  r.close = maskNeon(k.close[0], k.close[1], k.close[2], k.close[3]);
  r.sep = maskNeon(k.sep[0], k.sep[1], k.sep[2], k.sep[3]);
  r.notWord = maskNeon(k.notWord[0], k.notWord[1], k.notWord[2], k.notWord[3]);
  return r;
}

void scanNeon(const char* p, size_t blocks, State& s, JsonBlockMasks* out) {
  for (size_t b = 0; b < blocks; ++b) {
    out[b] = finishPlain(classifyNeon(p + 64 * b), s, 64);
  }
}

// Only what skipping needs: quotes, backslashes and brackets.
JSON_SCAN_INLINE RawMasks classifyBracketsNeon(const char* p) {
  const uint8_t* u = reinterpret_cast<const uint8_t*>(p);
  const uint8x16_t quote = vdupq_n_u8('"'), backslash = vdupq_n_u8('\\');
  const uint8x16_t lowerCase = vdupq_n_u8(0x20);
  const uint8x16_t open = vdupq_n_u8('{'), close = vdupq_n_u8('}');
  uint8x16_t q[4], bs[4], o[4], c[4];
  for (unsigned i = 0; i < 4; ++i) {
    const uint8x16_t v = vld1q_u8(u + 16 * i);
    const uint8x16_t folded = vorrq_u8(v, lowerCase);
    q[i] = vceqq_u8(v, quote);
    bs[i] = vceqq_u8(v, backslash);
    o[i] = vceqq_u8(folded, open);
    c[i] = vceqq_u8(folded, close);
  }
  RawMasks r{};
  r.quote = maskNeon(q[0], q[1], q[2], q[3]);
  r.backslash = maskNeon(bs[0], bs[1], bs[2], bs[3]);
  r.open = maskNeon(o[0], o[1], o[2], o[3]);
  r.close = maskNeon(c[0], c[1], c[2], c[3]);
  return r;
}

size_t skipNeon(const char* p, size_t blocks, State& s, size_t& depth, size_t maxDepth) {
  for (size_t b = 0; b < blocks; ++b) {
    const RawMasks r = classifyBracketsNeon(p + 64 * b);
    const Quotes q = findQuotes(r, s);
    if (!skipBlock(r, q, prefixXorShifts(q.quote), s, depth, maxDepth)) return b;
  }
  return blocks;
}

void scanPartialNeon(const char* p, unsigned n, State& s, JsonBlockMasks& out) {
  out = finishPlain(classifyNeon(p), s, n);
}

#endif

using ScanFn = void (*)(const char*, size_t, State&, JsonBlockMasks*);
using PartialFn = void (*)(const char*, unsigned, State&, JsonBlockMasks&);
using SkipFn = size_t (*)(const char*, size_t, State&, size_t&, size_t);

void scanPartialPortable(const char* p, unsigned n, State& s, JsonBlockMasks& out) {
  out = finishPlain(classifyPortable(p), s, n);
}

#if defined(__x86_64__)
void scanPartialSse2(const char* p, unsigned n, State& s, JsonBlockMasks& out) {
  out = finishPlain(classifySse2(p), s, n);
}

bool hasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
}
#endif

}  // namespace

struct JsonScanner::KernelInfo {
  ScanFn scan;
  PartialFn partial;
  SkipFn skip;
  const char* name;
};

namespace {

constexpr JsonScanner::KernelInfo kPortable{scanPortable, scanPartialPortable, skipPortable, "portable"};
#if defined(__x86_64__)
constexpr JsonScanner::KernelInfo kSse2{scanSse2, scanPartialSse2, skipSse2, "sse2"};
constexpr JsonScanner::KernelInfo kAvx2{scanAvx2, scanPartialAvx2, skipAvx2, "avx2"};
#elif defined(__aarch64__)
constexpr JsonScanner::KernelInfo kNeon{scanNeon, scanPartialNeon, skipNeon, "neon"};
#endif

const JsonScanner::KernelInfo* bestKernel() {
#if defined(__x86_64__)
  static const bool avx2 = hasAvx2();
  return avx2 ? &kAvx2 : &kSse2;
#elif defined(__aarch64__)
  return &kNeon;
#else
  return &kPortable;
#endif
}

}  // namespace

JsonScanner::JsonScanner(Kernel kernel) : kernel_(bestKernel()) {
  switch (kernel) {
    case Kernel::Best: break;
    case Kernel::Portable: kernel_ = &kPortable; break;
#if defined(__x86_64__)
    case Kernel::Sse2: kernel_ = &kSse2; break;
    case Kernel::Avx2: break;  // the best is AVX2 where the CPU has it
    case Kernel::Neon: break;  // an arm64 kernel: the best of this CPU instead
#elif defined(__aarch64__)
    case Kernel::Neon: kernel_ = &kNeon; break;
    case Kernel::Avx2:
    case Kernel::Sse2: break;  // x86-64 kernels: the best of this CPU instead
#else
    default: break;
#endif
  }
}

void JsonScanner::scan(const char* p, size_t blocks, JsonBlockMasks* out) {
  kernel_->scan(p, blocks, state_, out);
}

void JsonScanner::scanPartial(const char* p, size_t n, JsonBlockMasks& out) {
  // Padding with spaces changes nothing: the carried state is taken at byte n.
  alignas(64) char block[64];
  std::memset(block, ' ', sizeof block);
  std::memcpy(block, p, n);
  kernel_->partial(block, static_cast<unsigned>(n), state_, out);
}
const char* JsonScanner::kernelName() const { return kernel_->name; }

size_t JsonScanner::skip(const char* p, size_t blocks, size_t& depth, size_t maxDepth) {
  return kernel_->skip(p, blocks, state_, depth, maxDepth);
}

}  // namespace rebalancer::kube

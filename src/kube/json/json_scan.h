// JsonScanner: finds the bytes of a JSON text that the parser has to look at
// (brackets, colons and commas outside strings, the quotes that open and
// close strings, the first byte of each bare word such as a number), 64
// bytes at a time, with SIMD where the CPU has it. The text may arrive in
// pieces of any size: whether we are inside a string, and whether the next
// byte is escaped, carries over from block to block and piece to piece.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rebalancer::kube {

// What one block of (up to) 64 bytes holds; bit i stands for byte i.
struct JsonBlockMasks {
  uint64_t events;     // brackets, ':' and ',' outside strings, unescaped quotes, word starts
  uint64_t open;       // '{' and '[' outside strings
  uint64_t close;      // '}' and ']' outside strings
  uint64_t backslash;  // every '\\', inside strings or not
  uint32_t openCount;  // bits in open
  uint32_t closeCount; // bits in close
};

// Bits set in x, without a call: code built for every x86-64 has no popcnt
// instruction, and the compiler's fallback is a library call.
inline unsigned bitCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
}

// The closing brackets that may lower the depth of a skipped container: an
// opening bracket right before a closing one (an empty object or array, as
// managedFields is full of) changes no depth.
inline uint64_t unpairedCloses(uint64_t open, uint64_t close) { return close & ~((open & (close >> 1)) << 1); }

class JsonScanner {
 public:
  // Which code scans: the fastest this CPU runs, or a fixed one (for tests
  // and benchmarks; a kernel the CPU lacks, such as AVX2 on an older x86-64
  // or any x86 one on arm64 and NEON on x86-64, falls back to the fastest).
  // Best is AVX2 or SSE2 on x86-64, NEON on arm64, Portable elsewhere.
  enum class Kernel { Best, Avx2, Sse2, Portable, Neon };

  explicit JsonScanner(Kernel kernel = Kernel::Best);

  // Blocks handed to one scan() call at most.
  static constexpr size_t kMaxBatch = 8;

  // Scans `blocks` (<= kMaxBatch) whole blocks of 64 bytes at p.
  void scan(const char* p, size_t blocks, JsonBlockMasks* out);

  // Scans n bytes (0 < n < 64) at p: a block cut short by the end of a
  // piece. The next bytes, in the next piece, carry on from there.
  void scanPartial(const char* p, size_t n, JsonBlockMasks& out);

  // Passes over whole blocks that lie inside a container being skipped:
  // `depth` brackets are open, and a block is passed only when it cannot
  // close them all and `depth` plus its opening brackets is at most
  // maxDepth (so no byte in it can be nested deeper). Returns the
  // number of blocks passed (up to `blocks`), with depth updated. Quicker
  // than scan(): only brackets and strings are tracked.
  size_t skip(const char* p, size_t blocks, size_t& depth, size_t maxDepth);

  void reset() { state_ = State{}; }

  // The kernel in use: "avx2", "sse2", "neon" or "portable".
  const char* kernelName() const;

  struct KernelInfo;

  struct State {
    uint64_t inString = 0;  // all ones inside a string
    uint64_t escaped = 0;   // 1: the next byte is escaped by a backslash
    uint64_t inWord = 0;    // 1: the last byte was part of a bare word
  };

 private:
  const KernelInfo* kernel_;
  State state_;
};

}  // namespace rebalancer::kube

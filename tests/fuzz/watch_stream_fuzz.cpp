// The watch stream's framing: the same body fed whole, fed in pieces whose
// sizes the input chooses, and after a reset must give the same events and
// the same error as a plain line-by-line reading of it.
//
// Input: byte 0 = number of piece-size bytes (low 4 bits); byte 1 = line
// limit (32 << (b % 8)) and, in its high bits, after how many events the
// handler stops; then the piece sizes; then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "kube/corev1/watch_stream.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

struct Outcome {
  std::vector<WatchEvent> events;
  std::string error;
  bool stopped = false;
};

bool sameError(const ApiError& a, const ApiError& b) {
  if (a.message != b.message || a.code != b.code || a.reason != b.reason ||
      a.causes.size() != b.causes.size() || a.connectionRefused != b.connectionRefused) {
    return false;
  }
  for (size_t i = 0; i < a.causes.size(); ++i) {
    if (a.causes[i].type != b.causes[i].type || a.causes[i].message != b.causes[i].message) return false;
  }
  return true;
}

bool sameEvent(const WatchEvent& a, const WatchEvent& b) {
  return a.type == b.type && a.node.name == b.node.name &&
         a.node.resourceVersion == b.node.resourceVersion && sameError(a.error, b.error);
}

void expectSame(const Outcome& a, const Outcome& b) {
  FUZZ_CHECK(a.events.size() == b.events.size());
  for (size_t i = 0; i < a.events.size(); ++i) FUZZ_CHECK(sameEvent(a.events[i], b.events[i]));
  FUZZ_CHECK(a.error == b.error);
  FUZZ_CHECK(a.stopped == b.stopped);
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// The body read line by line, without any buffering.
Outcome model(std::string_view body, size_t limit, size_t stopAfter) {
  Outcome out;
  auto handle = [&](std::string_view line) {
    if (line.size() > limit) {
      out.error = "watch event too large";
      return false;
    }
    if (blank(line)) return true;
    auto [event, err] = decodeWatchEvent(line);
    if (err) {
      out.error = err.message();
      return false;
    }
    out.events.push_back(event);
    if (out.events.size() == stopAfter) {
      out.stopped = true;
      return false;
    }
    return true;
  };
  while (true) {
    const size_t newline = body.find('\n');
    if (!handle(body.substr(0, newline)) || newline == std::string_view::npos) break;
    body.remove_prefix(newline + 1);
  }
  return out;
}

Outcome run(WatchStream& stream, std::vector<WatchEvent>& sink, std::string_view body,
            const std::vector<size_t>& sizes) {
  sink.clear();
  size_t next = 0;
  bool going = true;
  while (!body.empty()) {
    const size_t n = sizes.empty() ? body.size() : sizes[next++ % sizes.size()];
    const std::string piece(body.substr(0, n));  // own copy: a view must not outlive its piece
    body.remove_prefix(piece.size());
    const bool more = stream.feed(piece);
    if (!going) FUZZ_CHECK(!more);  // once stopped, later pieces are ignored
    going = going && more;
  }
  Outcome out;
  out.error = stream.finish().message();
  out.stopped = stream.stoppedByHandler();
  out.events = sink;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t sizeCount = data[0] & 0x0F;
  const size_t limit = size_t{32} << (data[1] % 8);
  const size_t stopAfter = data[1] >> 3;  // 0: never
  if (size < 2 + sizeCount) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < sizeCount; ++i) sizes.push_back(size_t{1} + data[2 + i]);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2 + sizeCount, size - 2 - sizeCount);

  std::vector<WatchEvent> sink;
  WatchStream stream(
      [&](const WatchEvent& e) {
        sink.push_back(e);
        return stopAfter == 0 || sink.size() < stopAfter;
      },
      limit);

  const Outcome expected = model(body, limit, stopAfter == 0 ? SIZE_MAX : stopAfter);
  const Outcome whole = run(stream, sink, body, {});
  expectSame(whole, expected);

  stream.reset();
  const Outcome split = run(stream, sink, body, sizes);
  expectSame(split, expected);

  stream.reset();
  const std::vector<size_t> bytes{1};
  const Outcome byteByByte = run(stream, sink, body, bytes);
  expectSame(byteByByte, expected);
  return 0;
}

// Decoding speed of the API answers, in bytes per second, next to a raw
// memchr pass over the same bytes (pure read bandwidth) as the yardstick.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "kube/corev1/api_decode.h"
#include "kube/json/json_stream.h"
#include "testing/node_json.h"

namespace {

const std::string& nodeList(int count) {
  static std::map<int, std::string> lists;
  auto it = lists.find(count);
  if (it == lists.end()) it = lists.emplace(count, fake::realisticNodeListJson(count, 7)).first;
  return it->second;
}

const std::string& namespaceList(int count) {
  static std::map<int, std::string> lists;
  auto it = lists.find(count);
  if (it == lists.end()) it = lists.emplace(count, fake::realisticNamespaceListJson(count)).first;
  return it->second;
}

// The yardstick: one read of every byte, looking for one that is not there.
void BM_Memchr(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(body.data(), '\x01', body.size()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void BM_NodeListMemchr(benchmark::State& state) { BM_Memchr(state, nodeList(int(state.range(0)))); }

// The Ready count of a whole body.
void BM_NodeListWhole(benchmark::State& state) {
  const std::string& body = nodeList(int(state.range(0)));
  for (auto _ : state) {
    int64_t ready = 0;
    Error err = decodeNodeConditions(body, [&](std::optional<std::string_view> s) {
      if (s && *s == "True") ++ready;
    });
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(ready);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

// The same, fed in 16 KiB pieces as libcurl hands them over.
void BM_NodeListPieces(benchmark::State& state) {
  const std::string& body = nodeList(int(state.range(0)));
  constexpr size_t kPiece = 16 << 10;
  int64_t ready = 0;
  NodeConditionsDecoder decoder([&](std::optional<std::string_view> s) {
    if (s && *s == "True") ++ready;
  });
  for (auto _ : state) {
    ready = 0;
    decoder.reset();
    for (size_t i = 0; i < body.size(); i += kPiece) decoder.feed(std::string_view(body).substr(i, kPiece));
    if (Error err = decoder.finish()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(ready);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

// The scanner and parser alone with each kernel, skipping everything below
// the root: what a machine without AVX2 gets.
class SkipAll : public JsonHandler {
 public:
  bool onKey(std::string_view) override { return false; }
  Action onStart(JsonType) override { return Action::Visit; }
  bool onScalar(JsonType, std::string_view) override { return true; }
  bool onEnd() override { return true; }
};

void BM_NodeListSkipKernel(benchmark::State& state) {
  const std::string& body = nodeList(5000);
  SkipAll handler;
  JsonStream stream(handler, size_t(1) << 31, static_cast<JsonScanner::Kernel>(state.range(0)));
  state.SetLabel(JsonScanner(static_cast<JsonScanner::Kernel>(state.range(0))).kernelName());
  for (auto _ : state) {
    stream.reset();
    if (!stream.feed(body) || !stream.finish()) state.SkipWithError(stream.error().message().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void BM_WatchEvent(benchmark::State& state) {
  static const std::string line =
      R"({"type":"MODIFIED","object":)" + fake::realisticNodeJson(17, true, 12345) + "}";
  for (auto _ : state) {
    auto [event, err] = decodeWatchEvent(line);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

void BM_NamespaceList(benchmark::State& state) {
  const std::string& body = namespaceList(int(state.range(0)));
  for (auto _ : state) {
    auto [names, err] = decodeNamespaceNames(body);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(names);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void BM_NamespaceListMemchr(benchmark::State& state) { BM_Memchr(state, namespaceList(int(state.range(0)))); }

void BM_Pod(benchmark::State& state) {
  static const std::string body =
      fake::realisticPodJson("ns-00001", "minio-pod-0", "node-1", "2024-05-01T12:34:56Z", 99);
  for (auto _ : state) {
    auto [pod, err] = decodePod(body);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(pod);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

}  // namespace

BENCHMARK(BM_NodeListMemchr)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(BM_NodeListWhole)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(BM_NodeListPieces)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(BM_NodeListSkipKernel)
    ->Arg(int(JsonScanner::Kernel::Best))
    ->Arg(int(JsonScanner::Kernel::Sse2))
    ->Arg(int(JsonScanner::Kernel::Portable));
BENCHMARK(BM_WatchEvent);
BENCHMARK(BM_NamespaceListMemchr)->Arg(200)->Arg(2000);
BENCHMARK(BM_NamespaceList)->Arg(200)->Arg(2000);
BENCHMARK(BM_Pod);

// Decoding speed of the API answers, in bytes per second, next to a raw
// memchr pass over the same bytes (pure read bandwidth) as the yardstick.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/kwok_node_list.h"
#include "kube/corev1/api_decode.h"
#include "kube/corev1/watch_stream.h"
#include "testing/whole_body_decode.h"
#include "kube/json/json_stream.h"
#include "testing/node_json.h"
#include "testing/scanner_kernels.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

// Each body is generated once per size and kept for the whole run.
template <typename Generate>
const std::string& kept(std::map<int, std::string>& bodies, int count, Generate generate) {
  auto it = bodies.find(count);
  if (it == bodies.end()) it = bodies.emplace(count, generate(count)).first;
  return it->second;
}

const std::string& nodeList(int count) {
  static std::map<int, std::string> lists;
  return kept(lists, count, [](int n) { return fake::realisticNodeListJson(n, 7); });
}

// What a real API server sends for kwok's nodes.
const std::string& kwokNodeList(int count) {
  static std::map<int, std::string> lists;
  return kept(lists, count, bench::kwokNodeListJson);
}

const std::string& namespaceList(int count) {
  static std::map<int, std::string> lists;
  return kept(lists, count, fake::realisticNamespaceListJson);
}

// One whole body through a decoder that returns {value, error}.
template <typename Decode>
void BM_Decode(benchmark::State& state, const std::string& body, Decode decode) {
  for (auto _ : state) {
    auto [value, err] = decode(body);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

// The yardstick: one read of every byte, looking for one that is not there.
void BM_Memchr(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(body.data(), '\x01', body.size()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void BM_NodeListMemchr(benchmark::State& state) { BM_Memchr(state, nodeList(int(state.range(0)))); }
void BM_KwokNodeListMemchr(benchmark::State& state) { BM_Memchr(state, kwokNodeList(int(state.range(0)))); }

// The Ready count of a whole body.
void BM_ReadyCount(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    int64_t ready = 0;
    // Streamed, as the program counts.
    Error err = decodeNodeFacts(
        body,
        [&](const NodeFacts& node) {
          if (node.lastConditionStatus == "True") ++ready;
        },
        [&] { ready = 0; });
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(ready);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void BM_NodeListWhole(benchmark::State& state) { BM_ReadyCount(state, nodeList(int(state.range(0)))); }
void BM_KwokNodeList(benchmark::State& state) { BM_ReadyCount(state, kwokNodeList(int(state.range(0)))); }

// The names and resource versions of a page, as the node watch lists.
void BM_KwokNodeListPage(benchmark::State& state) {
  BM_Decode(state, kwokNodeList(int(state.range(0))), decodeNodeListPage);
}

// The same, fed in 16 KiB pieces as libcurl hands them over.
void BM_NodeListPieces(benchmark::State& state) {
  const std::string& body = nodeList(int(state.range(0)));
  constexpr size_t kPiece = 16 << 10;
  int64_t ready = 0;
  NodeFactsDecoder decoder(
      [&](const NodeFacts& node) {
        if (node.lastConditionStatus == "True") ++ready;
      },
      [&] { ready = 0; });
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
  BM_Decode(state, line, decodeWatchEvent);
}

void BM_NamespaceList(benchmark::State& state) {
  BM_Decode(state, namespaceList(int(state.range(0))), decodeNamespaceNames);
}

void BM_NamespaceListMemchr(benchmark::State& state) { BM_Memchr(state, namespaceList(int(state.range(0)))); }

void BM_Pod(benchmark::State& state) {
  static const std::string body =
      fake::realisticPodJson("ns-00001", "minio-pod-0", "node-1", "2024-05-01T12:34:56Z", 99);
  BM_Decode(state, body, decodePod);
}

// The floor under any client's cost per byte of a kwok node list: TLS 1.3's
// AES-128-GCM decryption of the same bytes in full records (what the API
// server's TLS costs us, authentication tag included) and one pass of the
// structural scanner over them (finding every quote, bracket and separator:
// what any JSON reader must do at least once).
void BM_FloorAesGcm(benchmark::State& state) {
  const std::string& body = kwokNodeList(int(state.range(0)));
  constexpr size_t kRecord = 16 << 10;
  constexpr size_t kTag = 16;
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char iv[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sealed once, as the server would send them.
  std::vector<unsigned char> sealed;
  std::vector<size_t> sizes;
  for (size_t at = 0; at < body.size(); at += kRecord) {
    const size_t n = std::min(kRecord, body.size() - at);
    const size_t base = sealed.size();
    sealed.resize(base + n + kTag);
    int len = 0;
    iv[11] = static_cast<unsigned char>(sizes.size());
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, sealed.data() + base, &len, reinterpret_cast<const unsigned char*>(body.data() + at),
                      static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, sealed.data() + base + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, sealed.data() + base + n);
    sizes.push_back(n);
  }
  std::vector<unsigned char> plain(kRecord);
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
  for (auto _ : state) {
    size_t at = 0;
    for (size_t r = 0; r < sizes.size(); ++r) {
      int len = 0;
      iv[11] = static_cast<unsigned char>(r);
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data() + at, static_cast<int>(sizes[r]));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, sealed.data() + at + sizes[r]);
      if (EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) != 1) state.SkipWithError("tag mismatch");
      at += sizes[r] + kTag;
    }
    benchmark::DoNotOptimize(plain.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void BM_FloorScan(benchmark::State& state) {
  const std::string& body = kwokNodeList(int(state.range(0)));
  JsonScanner scanner;
  JsonBlockMasks masks[JsonScanner::kMaxBatch];
  const size_t blocks = body.size() / 64;
  for (auto _ : state) {
    scanner.reset();
    uint64_t events = 0;
    for (size_t b = 0; b < blocks; b += JsonScanner::kMaxBatch) {
      const size_t n = std::min(JsonScanner::kMaxBatch, blocks - b);
      scanner.scan(body.data() + 64 * b, n, masks);
      for (size_t i = 0; i < n; ++i) events ^= masks[i].events;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

// DECODE_BENCH_FAST_PATHS=off runs every decoder without the JSON stream's
// fast paths (JsonStream::setFastPaths): what each of them is worth.
const bool kFastPathsOff = [] {
  const char* value = std::getenv("DECODE_BENCH_FAST_PATHS");
  const bool off = value != nullptr && std::string_view(value) == "off";
  if (off) JsonStream::setFastPaths(false);
  return off;
}();

// A node list kept from a real API server (bench/real/real_bench.py
// --capture): DECODE_BENCH_BODY=/path/nodes-1000.json adds its Ready count
// and memchr figures beside the generated ones.
const bool kCapturedBody = [] {
  const char* path = std::getenv("DECODE_BENCH_BODY");
  if (path == nullptr || *path == '\0') return false;
  static std::string body;
  std::ifstream in(path, std::ios::binary);
  body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (body.empty()) return false;
  benchmark::RegisterBenchmark("BM_CapturedMemchr", [](benchmark::State& state) { BM_Memchr(state, body); });
  benchmark::RegisterBenchmark("BM_CapturedNodeList", [](benchmark::State& state) { BM_ReadyCount(state, body); });
  return true;
}();

}  // namespace

BENCHMARK(BM_KwokNodeListMemchr)->Arg(1000)->Arg(5000);
BENCHMARK(BM_FloorAesGcm)->Arg(1000)->Arg(5000);
BENCHMARK(BM_FloorScan)->Arg(1000)->Arg(5000);
BENCHMARK(BM_KwokNodeList)->Arg(1000)->Arg(5000);
BENCHMARK(BM_KwokNodeListPage)->Arg(1000)->Arg(5000);
BENCHMARK(BM_NodeListMemchr)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(BM_NodeListWhole)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(BM_NodeListPieces)->Arg(100)->Arg(1000)->Arg(5000);
// Every kernel this CPU runs (AVX2, SSE2 and portable; NEON and portable on arm64).
BENCHMARK(BM_NodeListSkipKernel)->Apply([](benchmark::internal::Benchmark* b) {
  for (auto kernel : testing_support::scannerKernels()) b->Arg(int(kernel));
});
BENCHMARK(BM_WatchEvent);
BENCHMARK(BM_NamespaceListMemchr)->Arg(200)->Arg(2000);
BENCHMARK(BM_NamespaceList)->Arg(200)->Arg(2000);
BENCHMARK(BM_Pod);

// The JSON stream's fast paths change nothing a decoder reads: every answer
// decoder, run with them (as the program runs) and without them (each event
// one step of the grammar, the portable scanner, every name offered), gives
// the same values and the same error texts, on the fuzz targets' corpora,
// on lists in the shape a real API server sends, and on a body captured
// from one (DECODE_BENCH_BODY=FILE, as the decode benchmark takes it),
// whole and in pieces of several sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/kwok_node_list.h"
#include "kube/auth/exec_credential.h"
#include "kube/corev1/api_decode.h"
#include "kube/corev1/api_status.h"
#include "kube/corev1/watch_stream.h"
#include "kube/json/json_stream.h"
#include "testing/node_json.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

// Streams made in its scope take no fast path.
struct FastPathsOff {
  FastPathsOff() { JsonStream::setFastPaths(false); }
  ~FastPathsOff() { JsonStream::setFastPaths(true); }
  FastPathsOff(const FastPathsOff&) = delete;
  FastPathsOff& operator=(const FastPathsOff&) = delete;
};

std::string errorText(const Error& err) { return err ? "error: " + err.message() + "\n" : "ok\n"; }

// Feeds the body in pieces of `size` (0: whole), each a copy of its own, so
// that nothing may point into a piece once it is gone.
template <typename Decoder>
Error feedInPieces(Decoder& decoder, std::string_view body, size_t size) {
  if (size == 0) size = std::max<size_t>(body.size(), 1);
  for (size_t at = 0; at < body.size(); at += size) {
    const std::string piece(body.substr(at, size));
    if (!decoder.feed(piece)) break;
  }
  return decoder.finish();
}

// Everything the answer decoders read from the body, fed in pieces of `size`.
std::string readAnswers(std::string_view body, size_t size) {
  std::string out;
  NodeFactsDecoder facts(
      [&](const NodeFacts& node) {
        out += fmt::format("node {}={}\n", node.name, node.lastConditionStatus.value_or("(none)"));
      },
      [&] { out += "restart\n"; });
  out += errorText(feedInPieces(facts, body, size));

  NodeListPageDecoder page;
  out += errorText(feedInPieces(page, body, size));
  out += fmt::format("page {} {}\n", page.page().resourceVersion, page.page().continueToken);
  for (const NodeMeta& item : page.page().items) out += fmt::format("item {}@{}\n", item.name, item.resourceVersion);

  NamespaceNamesDecoder names;
  out += errorText(feedInPieces(names, body, size));
  for (const std::string& name : names.names()) out += "namespace " + name + "\n";

  PodDecoder pod;
  out += errorText(feedInPieces(pod, body, size));
  out += fmt::format("pod {} {}\n", pod.pod().nodeName, pod.pod().creationTime);
  return out;
}

std::string describe(const ApiError& e) {
  std::string out = fmt::format("{} {} {}", e.code, e.reason, e.message);
  for (const ApiError::Cause& cause : e.causes) out += fmt::format(" [{}: {}]", cause.type, cause.message);
  return out;
}

// What the decoders of single objects read from the body.
std::string readObjects(std::string_view body) {
  std::string out;
  auto [event, eventErr] = decodeWatchEvent(body);
  out += errorText(eventErr);
  out += fmt::format("event {} {}@{} {}\n", int(event.type), event.node.name, event.node.resourceVersion,
                     describe(event.error));
  if (const auto status = decodeFailureStatus(body)) out += "status " + describe(*status) + "\n";
  for (std::string_view version : {"client.authentication.k8s.io/v1", "client.authentication.k8s.io/v1beta1"}) {
    std::string output(body);
    auto [credential, credentialErr] = decodeExecCredential(output, version);
    out += errorText(credentialErr);
    out += fmt::format("credential {} {} {} {}\n", credential.token, credential.clientCertificateData,
                       credential.clientKeyData, credential.expiry.has_value());
  }
  return out;
}

// The events of a watch stream fed in pieces of `size`.
std::string readWatch(std::string_view body, size_t size) {
  std::string out;
  WatchStream stream([&](const WatchEvent& e) {
    out += fmt::format("event {} {}@{} {}\n", int(e.type), e.node.name, e.node.resourceVersion, describe(e.error));
    return true;
  });
  out += errorText(feedInPieces(stream, body, size));
  return out;
}

// Says where two long texts first differ, rather than printing them whole.
void expectSame(const std::string& fast, const std::string& plain, const std::string& what) {
  if (fast == plain) return;
  const size_t at = static_cast<size_t>(std::mismatch(fast.begin(), fast.end(), plain.begin(), plain.end()).first -
                                        fast.begin());
  const size_t from = at < 200 ? 0 : at - 200;
  ADD_FAILURE() << what << ": the fast paths read it otherwise, from byte " << at << " of the reading\n"
                << "with them:    ..." << fast.substr(from, 400) << "\nwithout them: ..." << plain.substr(from, 400);
}

// Runs read() with the fast paths and without them, and compares.
void expectSameBothWays(const std::function<std::string()>& read, const std::string& what) {
  const std::string fast = read();
  std::string plain;
  {
    FastPathsOff off;
    plain = read();
  }
  expectSame(fast, plain, what);
}

std::vector<std::pair<std::string, std::string>> corpus(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> files;
  const std::filesystem::path dir = std::filesystem::path(TEST_SOURCE_DIR) / "fuzz" / "corpus" / target;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(entry.path().filename().string(),
                       std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(DecodeFastPaths, TheSwitchTakesEffect) {
  // A name the handler's filter turns down is offered to it only without the
  // fast paths: so the comparisons below do run two different ways.
  class Names : public JsonHandler {
   public:
    Names() { setNameFilter(uint64_t{1} << jsonNameBit("kept")); }
    bool onKey(std::string_view key) override {
      offered += std::string(key) + " ";
      return false;
    }
    Action onStart(JsonType) override { return Action::Visit; }
    bool onScalar(JsonType, std::string_view) override { return true; }
    bool onEnd() override { return true; }
    std::string offered;
  };
  auto offered = [] {
    Names names;
    JsonStream stream(names, 1024);
    EXPECT_TRUE(stream.feed(R"({"kept":1,"other":2})") && stream.finish()) << stream.error().message();
    return names.offered;
  };
  EXPECT_EQ(offered(), "kept ");
  FastPathsOff off;
  EXPECT_EQ(offered(), "kept other ");
}

TEST(DecodeFastPaths, FuzzCorporaReadTheSameWithoutThem) {
  // api_stream_fuzz's inputs begin with piece sizes: its bodies follow them.
  for (const auto& [name, data] : corpus("api_stream_fuzz")) {
    const size_t header = data.empty() ? 0 : 1 + (static_cast<unsigned char>(data[0]) & 15);
    const std::string body = data.substr(std::min(header, data.size()));
    for (size_t size : {0, 1, 7, 64}) {
      expectSameBothWays([&] { return readAnswers(body, size); },
                         fmt::format("api_stream_fuzz/{} in pieces of {}", name, size));
    }
  }
  for (const char* target : {"api_decode_fuzz", "exec_credential_fuzz", "watch_stream_fuzz"}) {
    for (const auto& [name, data] : corpus(target)) {
      const std::string what = fmt::format("{}/{}", target, name);
      for (size_t size : {0, 1, 7, 64}) {
        expectSameBothWays([&] { return readAnswers(data, size); }, what + fmt::format(" in pieces of {}", size));
        expectSameBothWays([&] { return readWatch(data, size); }, what + fmt::format(" as a watch in pieces of {}", size));
      }
      expectSameBothWays([&] { return readObjects(data); }, what);
    }
  }
}

TEST(DecodeFastPaths, ListsAsServedReadTheSameWithoutThem) {
  std::vector<std::pair<std::string, std::string>> bodies = {
      {"kwok list of 1,000 nodes", bench::kwokNodeListJson(1000)},
      {"list of 50 production nodes", fake::realisticNodeListJson(50, 7)},
      {"list of 300 namespaces", fake::realisticNamespaceListJson(300)},
  };
  if (const char* path = std::getenv("DECODE_BENCH_BODY"); path != nullptr && *path != '\0') {
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read DECODE_BENCH_BODY " << path;
    bodies.emplace_back(path, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  for (const auto& [what, body] : bodies) {
    // Whole, in libcurl's 16 KiB, in the API server's 4 KiB frames, and in
    // pieces that cut every name and string somewhere.
    for (size_t size : {0, 16384, 4096, 61}) {
      expectSameBothWays([&] { return readAnswers(body, size); }, fmt::format("{} in pieces of {}", what, size));
    }
    // Cut short, wherever that falls.
    const std::string cut = body.substr(0, body.size() * 2 / 3);
    expectSameBothWays([&] { return readAnswers(cut, 0); }, what + " cut short");
  }
}

}  // namespace

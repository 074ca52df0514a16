// The streaming decoders fed a body in pieces of input-chosen sizes must
// give what the whole-body functions give, also after reset() and under a
// small byte limit; and the namespace list must read as simdjson's DOM reads
// it wherever simdjson accepts the document.
//
// Input: byte 0 = number of piece-size bytes (low 4 bits) and a byte limit
// (high 4 bits, 0 for none); then the piece sizes; then the body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "fuzz_check.h"
#include "kube/corev1/api_decode.h"
#include "testing/whole_body_decode.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using Visits = std::vector<NodeFacts>;

void feedPieces(BodyDecoder& decoder, std::string_view body, const std::vector<size_t>& sizes) {
  size_t next = 0;
  while (!body.empty()) {
    const size_t n = sizes.empty() ? body.size() : sizes[next++ % sizes.size()];
    const std::string piece(body.substr(0, n));  // own copy: nothing may point into a past piece
    body.remove_prefix(piece.size());
    if (!decoder.feed(piece)) FUZZ_CHECK(decoder.error());
  }
}

bool samePage(const NodeListPage& a, const NodeListPage& b) {
  if (a.resourceVersion != b.resourceVersion || a.continueToken != b.continueToken ||
      a.items.size() != b.items.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (a.items[i].name != b.items[i].name || a.items[i].resourceVersion != b.items[i].resourceVersion) {
      return false;
    }
  }
  return true;
}

// Runs fn(decoder, sizes) on a split feed, then again after reset() on the
// whole body, checking both against want().
template <typename Decoder, typename Same>
void splitThenReset(Decoder& decoder, std::string_view body, const std::vector<size_t>& sizes,
                    const Error& wantErr, Same same) {
  for (const std::vector<size_t>* s : {&sizes, static_cast<const std::vector<size_t>*>(nullptr)}) {
    decoder.reset();
    feedPieces(decoder, body, s ? *s : std::vector<size_t>{});
    const Error err = decoder.finish();
    FUZZ_CHECK(err.message() == wantErr.message());
    if (!err) FUZZ_CHECK(same(decoder));
  }
}

// items[*].metadata.name the way the decoders read any field: missing or
// null is "", a wrong type is an error, and of repeated members the last
// one counts (each is still checked).
std::optional<std::vector<std::string>> namesByDom(simdjson::dom::element root) {
  if (!root.is_object()) return std::nullopt;
  std::vector<std::string> names;
  // Each object and array is taken into a local first: the range must not
  // be a reference into a temporary result.
  const simdjson::dom::object rootObject = root.get_object().value_unsafe();
  for (auto [key, items] : rootObject) {
    if (key != "items") continue;
    names.clear();
    if (items.is_null()) continue;
    if (!items.is_array()) return std::nullopt;
    const simdjson::dom::array itemArray = items.get_array().value_unsafe();
    for (simdjson::dom::element item : itemArray) {
      names.emplace_back();
      if (item.is_null()) continue;
      if (!item.is_object()) return std::nullopt;
      const simdjson::dom::object itemObject = item.get_object().value_unsafe();
      for (auto [k1, metadata] : itemObject) {
        if (k1 != "metadata") continue;
        if (metadata.is_null()) continue;
        if (!metadata.is_object()) return std::nullopt;
        const simdjson::dom::object metadataObject = metadata.get_object().value_unsafe();
        for (auto [k2, name] : metadataObject) {
          if (k2 != "name") continue;
          if (name.is_null()) {
            names.back().clear();
          } else if (name.is_string()) {
            names.back().assign(name.get_string().value_unsafe());
          } else {
            return std::nullopt;
          }
        }
      }
    }
  }
  return names;
}

void checkAgainstDom(std::string_view body, const std::vector<std::string>& names, const Error& err) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root)) return;  // only documents simdjson accepts
  if (err && err.message().find("nesting deeper than") != std::string::npos) return;  // our lower bound
  const auto want = namesByDom(root);
  FUZZ_CHECK(want.has_value() == !err);
  if (want) FUZZ_CHECK(*want == names);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t sizeCount = data[0] & 0x0F;
  const size_t limit = size_t{16} * (data[0] >> 4);  // 0: the default limits
  if (size < 1 + sizeCount) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < sizeCount; ++i) sizes.push_back(size_t{1} + data[1 + i]);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1 + sizeCount, size - 1 - sizeCount);

  // Nodes: the visits of a good body are the same however it is cut.
  Visits wholeVisits, visits;
  const Error condErr = decodeNodeFacts(body, [&](const NodeFacts& node) { wholeVisits.push_back(node); });
  NodeFactsDecoder conditions([&](const NodeFacts& node) { visits.push_back(node); }, [&] { visits.clear(); });
  splitThenReset(conditions, body, sizes, condErr, [&](NodeFactsDecoder&) {
    const bool same = visits == wholeVisits;
    visits.clear();
    return same;
  });
  visits.clear();

  // (No structured bindings here: clang 14 cannot capture them in a lambda.)
  const auto pageResult = decodeNodeListPage(body);
  const NodeListPage& page = pageResult.value;
  const Error& pageErr = pageResult.err;
  NodeListPageDecoder pages;
  splitThenReset(pages, body, sizes, pageErr, [&](NodeListPageDecoder& d) { return samePage(d.page(), page); });

  const auto namesResult = decodeNamespaceNames(body);
  const std::vector<std::string>& names = namesResult.value;
  const Error& namesErr = namesResult.err;
  NamespaceNamesDecoder namespaces;
  splitThenReset(namespaces, body, sizes, namesErr, [&](NamespaceNamesDecoder& d) { return d.names() == names; });
  checkAgainstDom(body, names, namesErr);

  const auto podResult = decodePod(body);
  const PodFacts& pod = podResult.value;
  const Error& podErr = podResult.err;
  PodDecoder pods;
  splitThenReset(pods, body, sizes, podErr, [&](PodDecoder& d) {
    return d.pod().nodeName == pod.nodeName && d.pod().creationTime == pod.creationTime;
  });

  // A byte limit refuses a longer body however it arrives. (Which fault is
  // named may differ: a piece that crosses the limit is refused before it
  // is read, so an earlier syntax fault in it goes unreported.)
  if (limit != 0) {
    NamespaceNamesDecoder whole(limit), split(limit);
    feedPieces(whole, body, {});
    feedPieces(split, body, sizes);
    const Error wholeErr = whole.finish(), splitErr = split.finish();
    if (body.size() > limit) {
      FUZZ_CHECK(wholeErr && splitErr);
    } else {
      FUZZ_CHECK(wholeErr.message() == splitErr.message() && wholeErr.message() == namesErr.message());
      if (!wholeErr) FUZZ_CHECK(whole.names() == split.names() && whole.names() == names);
    }
  }
  return 0;
}

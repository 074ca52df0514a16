// Decoders for the API server's JSON answers, keeping only the fields their
// callers need. Each answer kind is a table of the members it reads
// (api_decode.cpp), read by JsonDecoder as the body arrives piece by piece,
// so no body is ever held whole. The rules they share are JsonDecoder's
// (kube/json/json_decode.h): a missing or null field reads as its zero value
// (""/empty), a field of the wrong type is an error, unknown members are
// skipped, a repeated member is read again over the earlier one, and the
// body must be one JSON object with nothing after it. Error texts name the
// field or byte offset and the kind of fault, never the body's content.
// (A Status is read by api_status.h, a watch event by watch_stream.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/api/api_types.h"
#include "kube/json/body_decoder.h"
#include "kube/json/json_decode.h"
#include "support/error.h"

namespace rebalancer::kube {

// Longest body accepted per answer kind. Decoding keeps memory flat, so
// these only stop a body that never ends; each is far above what a large
// cluster sends (a Node is 10-30 KB, a Namespace about 1-2 KB, and the API
// server stores no object above about 1.5 MB).
inline constexpr size_t kMaxNodeListBytes = size_t(1) << 30;      // 5,000 nodes of 15 KB: ~75 MB
inline constexpr size_t kMaxNamespaceListBytes = size_t(256) << 20;  // 10,000 namespaces: ~20 MB
inline constexpr size_t kMaxPodBytes = size_t(16) << 20;

// NodeList: calls onNode for each item of the list's "items" member, in
// order, as soon as the item is complete, with the fields of NodeFacts read
// from it. The record is valid during the call only. A body that repeats its
// "items" member calls
// onRestart when the next one begins: the nodes reported before it no longer
// count (only the last list does). reset() does not call it; whoever starts a
// new body says so. Nodes reported before an error are the caller's to drop.
class NodeFactsDecoder : public BodyDecoder {
 public:
  using Visitor = std::function<void(const NodeFacts&)>;
  using RestartHandler = std::function<void()>;
  NodeFactsDecoder(Visitor onNode, RestartHandler onRestart, size_t maxBytes = kMaxNodeListBytes);

 private:
  static const JsonRule<NodeFactsDecoder>& table();
  void restart() override;
  void beginItems();

  Visitor onNode_;
  RestartHandler onRestart_;
  bool itemsSeen_ = false;  // an "items" member has begun
  NodeFacts node_;          // the node being read; its strings keep their room from node to node
};

// NodeList as the node watch needs it: names and resource versions of the
// items, metadata.resourceVersion and metadata.continue.
class NodeListPageDecoder : public BodyDecoder {
 public:
  explicit NodeListPageDecoder(size_t maxBytes = kMaxNodeListBytes);
  NodeListPage& page() { return page_; }

 private:
  void restart() override;

  NodeListPage page_;
};

// NamespaceList: items[*].metadata.name.
class NamespaceNamesDecoder : public BodyDecoder {
 public:
  explicit NamespaceNamesDecoder(size_t maxBytes = kMaxNamespaceListBytes);
  std::vector<std::string>& names() { return names_; }

 private:
  void restart() override;

  std::vector<std::string> names_;
};

// Pod: spec.nodeName and metadata.creationTimestamp (required).
class PodDecoder : public BodyDecoder {
 public:
  explicit PodDecoder(size_t maxBytes = kMaxPodBytes);
  const PodFacts& pod() const { return pod_; }

 private:
  static const JsonRule<PodDecoder>& table();
  void restart() override;
  Error complete() override;

  PodFacts pod_;
  std::string created_;
};

// An object's metadata.name and metadata.resourceVersion (a Node, a
// Namespace, the partial Node of a bookmark), read into a NodeMeta.
inline constexpr JsonObject kNodeMetadata{jsonField<&NodeMeta::name>("name"),
                                          jsonField<&NodeMeta::resourceVersion>("resourceVersion")};
inline constexpr JsonObject kNodeMetaRule{jsonRow("metadata", kNodeMetadata)};

}  // namespace rebalancer::kube

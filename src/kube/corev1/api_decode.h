// Decoders for the API server's JSON answers, keeping only the fields their
// callers need. Each answer kind has a streaming decoder that takes the body
// piece by piece as it arrives, so no body is ever held whole; the plain
// functions below decode a body already in memory through the same code.
// Rules shared by all of them: a missing or null field reads as its zero
// value (""/empty), a field of the wrong type is an error, and the body must
// be one JSON object with nothing after it. Error texts name the field or
// byte offset and the kind of fault, never the body's content.
// A member that appears more than once is read again over the earlier one,
// as decoding an object into a record does (each is still type-checked): a
// string or a list is replaced by the last one (a null one empties it); the
// members of a repeated object are read into the same record, so a member
// only an earlier one had stays, and a null object changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/api/api_types.h"
#include "kube/json/json_stream.h"
#include "support/error.h"

// Longest body accepted per answer kind. Decoding keeps memory flat, so
// these only stop a body that never ends; each is far above what a large
// cluster sends (a Node is 10-30 KB, a Namespace about 1-2 KB, and the API
// server stores no object above about 1.5 MB).
inline constexpr size_t kMaxNodeListBytes = size_t(1) << 30;      // 5,000 nodes of 15 KB: ~75 MB
inline constexpr size_t kMaxNamespaceListBytes = size_t(256) << 20;  // 10,000 namespaces: ~20 MB
inline constexpr size_t kMaxPodBytes = size_t(16) << 20;

// One body, fed as it arrives. feed() returns false once the body is
// refused (error() says why) and ignores later pieces; finish() says
// whether the complete body was good; reset() starts a new body (a retried
// request), dropping what the last one produced.
class BodyDecoder {
 public:
  virtual ~BodyDecoder() = default;
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  bool feed(std::string_view piece);
  Error finish();
  void reset();
  const Error& error() const { return error_; }

  // Bytes held between pieces (a value that straddles them).
  size_t retainedBytes() const { return stream_.retainedBytes(); }

 protected:
  BodyDecoder(std::string_view what, size_t maxBytes, JsonHandler& handler);
  // Drops the results of the last body.
  virtual void restart() = 0;
  // Checks after a complete body; the error's text follows "failed to decode <what>: ".
  virtual Error complete() { return Error(); }

 private:
  void failWith(const Error& streamError);

  std::string what_;
  JsonHandler& handler_;
  JsonStream stream_;
  Error error_;
};

// NodeList: calls onNode for each item of the list's last "items" member,
// in order, with the `status` of the item's last status condition (nullopt
// when it has no conditions). The view is valid during the call only.
//
// With onRestart, items stream to onNode as soon as each is complete, and a
// body that repeats its "items" member calls onRestart when the next one
// begins: the nodes reported before it no longer count (only the last list
// does). reset() does not call it; whoever starts a new body says so.
// Without onRestart, nodes are held (their statuses only) and reported once
// the whole body has been read and found good, so a repeated list can never
// be counted twice; on error, none is reported.
class NodeConditionsDecoder : private JsonHandler, public BodyDecoder {
 public:
  using Visitor = std::function<void(std::optional<std::string_view>)>;
  using RestartHandler = std::function<void()>;
  explicit NodeConditionsDecoder(Visitor onNode, size_t maxBytes = kMaxNodeListBytes);
  NodeConditionsDecoder(Visitor onNode, RestartHandler onRestart, size_t maxBytes = kMaxNodeListBytes);

 private:
  void restart() override;
  Error complete() override;
  bool onKey(std::string_view key) override;
  Action onStart(JsonType type) override;
  bool onScalar(JsonType type, std::string_view text) override;
  bool onEnd() override;
  void report(std::optional<std::string_view> status);

  Visitor onNode_;
  RestartHandler onRestart_;  // empty: nodes are held until the body is complete
  int depth_ = 0;  // visited containers open
  bool itemsSeen_ = false;  // an "items" member has begun
  bool hasLast_ = false;
  std::string last_;  // the last condition's status so far
  // Held nodes: their statuses back to back in heldText_, and per node the
  // end of its status there, times 2, plus 1 when it has one.
  std::string heldText_;
  std::vector<uint64_t> held_;
};

// NodeList as the node watch needs it: names and resource versions of the
// items, metadata.resourceVersion and metadata.continue.
class NodeListPageDecoder : private JsonHandler, public BodyDecoder {
 public:
  explicit NodeListPageDecoder(size_t maxBytes = kMaxNodeListBytes);
  NodeListPage& page() { return page_; }

 private:
  void restart() override;
  bool onKey(std::string_view key) override;
  Action onStart(JsonType type) override;
  bool onScalar(JsonType type, std::string_view text) override;
  bool onEnd() override;

  NodeListPage page_;
  int depth_ = 0;
  std::string* target_ = nullptr;  // where the visited string goes
  bool inItems_ = false;           // under root.items rather than root.metadata
};

// NamespaceList: items[*].metadata.name.
class NamespaceNamesDecoder : private JsonHandler, public BodyDecoder {
 public:
  explicit NamespaceNamesDecoder(size_t maxBytes = kMaxNamespaceListBytes);
  std::vector<std::string>& names() { return names_; }

 private:
  void restart() override;
  bool onKey(std::string_view key) override;
  Action onStart(JsonType type) override;
  bool onScalar(JsonType type, std::string_view text) override;
  bool onEnd() override;

  std::vector<std::string> names_;
  int depth_ = 0;
};

// Pod: spec.nodeName and metadata.creationTimestamp (required).
class PodDecoder : private JsonHandler, public BodyDecoder {
 public:
  explicit PodDecoder(size_t maxBytes = kMaxPodBytes);
  const PodFacts& pod() const { return pod_; }

 private:
  void restart() override;
  Error complete() override;
  bool onKey(std::string_view key) override;
  Action onStart(JsonType type) override;
  bool onScalar(JsonType type, std::string_view text) override;
  bool onEnd() override;

  PodFacts pod_;
  std::string created_;
  int depth_ = 0;
  std::string* target_ = nullptr;
  bool inSpec_ = false;
};

// NodeList: calls onNode for each item of the last "items" member, in order,
// with the `status` of the item's last status condition (nullopt when it has
// no conditions). The view is valid during the call only. Without onRestart
// nodes are reported only for a good body; with it, as they are read, and
// onRestart is called when a repeated "items" member begins (the nodes
// before it no longer count), so on error some nodes may have been visited.
Error decodeNodeConditions(std::string_view body,
                           const std::function<void(std::optional<std::string_view>)>& onNode);
Error decodeNodeConditions(std::string_view body,
                           const std::function<void(std::optional<std::string_view>)>& onNode,
                           const std::function<void()>& onRestart);

// NodeList as the node watch needs it: names and resource versions.
std::pair<NodeListPage, Error> decodeNodeListPage(std::string_view body);

// NamespaceList: items[*].metadata.name.
std::pair<std::vector<std::string>, Error> decodeNamespaceNames(std::string_view body);

// Pod: spec.nodeName and metadata.creationTimestamp (required).
std::pair<PodFacts, Error> decodePod(std::string_view body);

// A Status object whose status is "Failure": its message, reason, code and
// causes. nullopt for anything else (other JSON, HTML, empty...).
std::optional<ApiError> decodeFailureStatus(std::string_view body);

// One line of a watch stream: {"type": ..., "object": ...}.
std::pair<WatchEvent, Error> decodeWatchEvent(std::string_view line);

// Plain records of what the program reads from the API server; only the
// fields that some caller needs are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rebalancer::kube {

// A failed API call: the message to log, plus what the node watch needs to
// choose its next step (HTTP code, Status reason and causes). Like Error, it
// cannot be dropped unseen.
struct [[nodiscard]] ApiError {
  std::string message;     // the text that is logged
  int code = 0;            // HTTP status, 0 when no response
  std::string reason;      // Status reason, e.g. "Expired", "Gone"
  struct Cause {
    std::string type;
    std::string message;
  };
  std::vector<Cause> causes;
  bool connectionRefused = false;

  explicit operator bool() const { return !message.empty() || code != 0 || connectionRefused; }
};

// What the node watch keeps of a Node.
struct NodeMeta {
  std::string name;
  std::string resourceVersion;
};

// What the pass reads of a Node, handed over node by node as the list
// arrives. A field more is a member here (and a line in clear()) and a row
// in the node table (NodeFactsDecoder::table, kube/corev1/api_decode.cpp).
struct NodeFacts {
  std::string name;                                // metadata.name
  std::optional<std::string> lastConditionStatus;  // status.conditions[last].status; nullopt: no conditions

  // Every field back to its zero value, for the next node of a list; the
  // strings keep their room, so a long list is read without allocating.
  void clear() {
    name.clear();
    lastConditionStatus.reset();
  }
  bool operator==(const NodeFacts&) const = default;
};

// A managed pod as the pass sees it: where it runs and how old it is.
struct PodFacts {
  std::string nodeName;      // "" when not bound
  int64_t creationTime = 0;  // seconds since the Unix epoch
  // The namespace it lives in. getPod leaves it empty (its caller named the
  // namespace); the census fills it in.
  std::string namespaceName;
};

struct NodeListOptions {
  std::optional<std::string> resourceVersion;  // absent: not sent
  int64_t limit = 0;                           // 0: not sent
  std::string continueToken;                   // "": not sent
};

struct NodeListPage {
  std::vector<NodeMeta> items;
  std::string resourceVersion;
  std::string continueToken;
};

struct NodeWatchOptions {
  std::string resourceVersion;
  int timeoutSeconds = 0;
};

enum class WatchEventType { Added, Modified, Deleted, Bookmark, Error };

struct WatchEvent {
  WatchEventType type = WatchEventType::Added;
  NodeMeta node;   // Added/Modified/Deleted/Bookmark (bookmark: resourceVersion only)
  ApiError error;  // Error: the Status object's fields
};

}  // namespace rebalancer::kube

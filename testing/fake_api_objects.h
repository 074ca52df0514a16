// JSON rendering of the objects the fake API server serves: Node, Namespace,
// Pod, their lists, Status objects and the discovery documents. Written by
// hand so that every byte on the wire is under the test's control.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kube/json/json_quote.h"
#include "testing/fake_api_server.h"

namespace fake::detail {

struct NodeRecord {
  std::string name;
  std::string uid;
  std::string created;    // RFC 3339
  std::string heartbeat;  // RFC 3339, the conditions' lastHeartbeatTime
  std::string transition; // RFC 3339, the conditions' lastTransitionTime
  int64_t rv = 0;
  int index = 0;  // gives each node its own addresses
  std::vector<Condition> conditions;
  // The node as a list item, rendered once per change so that a list of
  // thousands of nodes is a concatenation; null where not rendered.
  std::shared_ptr<const std::string> itemJson;
};

struct NamespaceRecord {
  std::string name;
  std::string uid;
  std::string created;
  int64_t rv = 0;
};

struct PodRecord {
  std::string ns;
  std::string name;
  std::string nodeName;  // "" when not bound
  std::string created;
  std::string uid;
  int64_t rv = 0;
  std::string deletionTimestamp;  // on a Terminating pod, and on the object a DELETE answers with
};

// Current UTC time as 2024-05-01T12:34:56Z.
std::string nowRfc3339();

// withTypeMeta: kind and apiVersion, as on single objects and watch events;
// list items go without them, as the real server sends them.
std::string nodeJson(const NodeRecord& n, bool withTypeMeta);
std::string namespaceJson(const NamespaceRecord& ns, bool withTypeMeta);
std::string podJson(const PodRecord& p, bool withTypeMeta);
// The same objects in their production-sized form (node_json.h) when realistic.
std::string renderNodeJson(const NodeRecord& n, bool withTypeMeta, bool realistic);
std::string renderNamespaceJson(const NamespaceRecord& ns, bool withTypeMeta, bool realistic);
std::string renderPodJson(const PodRecord& p, bool realistic);  // with type meta
// A list item (no type meta) as a single object: kind and apiVersion first.
std::string withNodeTypeMeta(const std::string& itemJson);

// {"kind":<kind>,"apiVersion":"v1","metadata":{...},"items":[...]}
std::string listJson(std::string_view kind, int64_t rv, const std::string& continueToken,
                     int64_t remainingItemCount, const std::vector<std::string_view>& items);

struct StatusCause {
  std::string type;  // rendered under the key "reason", as the real server does
  std::string message;
};

// A Status object of status "Failure". detailsJson is the whole details object
// ("" leaves it out); listMetaJson the metadata object ("{}" normally).
std::string statusJson(int code, std::string_view reason, std::string_view message,
                       std::string_view detailsJson = "", std::string_view listMetaJson = "{}");
// {"name":..,"kind":..,"causes":[..],"retryAfterSeconds":N}, members left out when empty/negative.
std::string detailsJson(std::string_view name, std::string_view kind,
                        const std::vector<StatusCause>& causes, int retryAfterSeconds = -1);
// The reason and message the real server uses for a bare status code.
std::string defaultReason(int code);
std::string defaultMessage(int code);

// {"type":<type>,"object":<objectJson>}\n
std::string watchEventLine(std::string_view type, const std::string& objectJson);
std::string bookmarkObjectJson(int64_t rv);

// Discovery documents and /version.
std::string apiVersionsJson(const std::string& serverAddress);
std::string apiGroupListJson();
std::string coreV1ResourcesJson();
std::string versionJson();

}  // namespace fake::detail

/*
 * Builds the JSON text the fake server sends, by plain string concatenation. Names and messages
 * are quoted here, while list kinds, event types, details and list metadata are pasted in as they
 * are and must already be valid. The render functions choose between the compact form written here
 * and the realistic one from node_json.h. Node list items are rendered without type meta and
 * joined by listJson; withNodeTypeMeta turns such an item into a single object.
 */
#include "testing/fake_api_objects.h"

#include <chrono>

#include "testing/node_json.h"
#include "testing/utc_time.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace fake::detail {

std::string nowRfc3339() { return testing_support::rfc3339Utc(std::chrono::system_clock::now()); }

namespace {

// The result ends in a comma, so the caller must follow it with another member. kind is not
// escaped.
std::string typeMeta(bool with, std::string_view kind) {
  if (!with) return "";
  return std::string("\"kind\":\"") + std::string(kind) + "\",\"apiVersion\":\"v1\",";
}

std::string rvString(int64_t rv) { return quoteJsonString(std::to_string(rv)); }

// The reason and message a kubelet posts for a condition, so nodes look real.
std::pair<std::string, std::string> conditionReason(const Condition& c) {
  // Anything but True counts as off, so a pressure condition of status Unknown gets the same texts
  // as False; Ready tells the two apart below.
  bool on = c.status == "True";
  if (c.type == "Ready") {
    if (on) return {"KubeletReady", "kubelet is posting ready status"};
    if (c.status == "Unknown") return {"NodeStatusUnknown", "Kubelet stopped posting node status."};
    return {"KubeletNotReady", "container runtime network not ready"};
  }
  if (c.type == "MemoryPressure")
    return on ? std::pair<std::string, std::string>{"KubeletHasInsufficientMemory", "kubelet has insufficient memory available"}
              : std::pair<std::string, std::string>{"KubeletHasSufficientMemory", "kubelet has sufficient memory available"};
  if (c.type == "DiskPressure")
    return on ? std::pair<std::string, std::string>{"KubeletHasDiskPressure", "kubelet has disk pressure"}
              : std::pair<std::string, std::string>{"KubeletHasNoDiskPressure", "kubelet has no disk pressure"};
  if (c.type == "PIDPressure")
    return on ? std::pair<std::string, std::string>{"KubeletHasInsufficientPID", "kubelet has insufficient PID available"}
              : std::pair<std::string, std::string>{"KubeletHasSufficientPID", "kubelet has sufficient PID available"};
  // Other types get made-up texts: NetworkUnavailable with status False gives the reason
  // KubeletNetworkUnavailable and the message "kubelet reports NetworkUnavailable False".
  return {"Kubelet" + c.type, "kubelet reports " + c.type + " " + c.status};
}

}  // namespace

// Without type meta the text starts directly at metadata, the form withNodeTypeMeta expects.
// Capacity and software versions are fixed, so nodes differ only in what their records hold.
std::string nodeJson(const NodeRecord& n, bool withTypeMeta) {
  const std::string idx = std::to_string(n.index);
  const std::string cidr = "10.244." + idx + ".0/24";
  std::string s = "{" + typeMeta(withTypeMeta, "Node");
  s += "\"metadata\":{\"name\":" + quoteJsonString(n.name) + ",\"uid\":" + quoteJsonString(n.uid) +
       ",\"resourceVersion\":" + rvString(n.rv) + ",\"creationTimestamp\":" + quoteJsonString(n.created) +
       ",\"labels\":{\"beta.kubernetes.io/arch\":\"amd64\",\"beta.kubernetes.io/os\":\"linux\","
       "\"kubernetes.io/arch\":\"amd64\",\"kubernetes.io/hostname\":" + quoteJsonString(n.name) +
       ",\"kubernetes.io/os\":\"linux\"},"
       "\"annotations\":{\"node.alpha.kubernetes.io/ttl\":\"0\","
       "\"volumes.kubernetes.io/controller-managed-attach-detach\":\"true\"}},";
  s += "\"spec\":{\"podCIDR\":\"" + cidr + "\",\"podCIDRs\":[\"" + cidr + "\"]},";
  s += "\"status\":{";
  s += "\"capacity\":{\"cpu\":\"4\",\"ephemeral-storage\":\"102624232Ki\",\"memory\":\"16369392Ki\",\"pods\":\"110\"},";
  s += "\"allocatable\":{\"cpu\":\"4\",\"ephemeral-storage\":\"94580335255\",\"memory\":\"16266992Ki\",\"pods\":\"110\"},";
  s += "\"conditions\":[";
  for (size_t i = 0; i < n.conditions.size(); ++i) {
    const auto& c = n.conditions[i];
    auto [reason, message] = conditionReason(c);
    if (i) s += ",";
    s += "{\"type\":" + quoteJsonString(c.type) + ",\"status\":" + quoteJsonString(c.status) +
         ",\"lastHeartbeatTime\":" + quoteJsonString(n.heartbeat) +
         ",\"lastTransitionTime\":" + quoteJsonString(n.transition) + ",\"reason\":" + quoteJsonString(reason) +
         ",\"message\":" + quoteJsonString(message) + "}";
  }
  s += "],";
  // 250 nodes share a third octet, and adding 2 keeps the last one between 2 and 251: index 0 ends
  // in .0.2, index 249 in .0.251 and index 300 in .1.52.
  s += "\"addresses\":[{\"type\":\"InternalIP\",\"address\":\"10.0." + std::to_string(n.index / 250) + "." +
       std::to_string(n.index % 250 + 2) + "\"},{\"type\":\"Hostname\",\"address\":" + quoteJsonString(n.name) + "}],";
  s += "\"daemonEndpoints\":{\"kubeletEndpoint\":{\"Port\":10250}},";
  s += "\"nodeInfo\":{\"machineID\":\"" + n.uid.substr(0, 8) + "0000000000000000000000000\",\"systemUUID\":" +
       quoteJsonString(n.uid) + ",\"bootID\":" + quoteJsonString(n.uid) +
       ",\"kernelVersion\":\"6.1.0-21-amd64\",\"osImage\":\"Debian GNU/Linux 12 (bookworm)\","
       "\"containerRuntimeVersion\":\"containerd://1.7.24\",\"kubeletVersion\":\"v1.32.0\","
       "\"kubeProxyVersion\":\"v1.32.0\",\"operatingSystem\":\"linux\",\"architecture\":\"amd64\"}";
  s += "}}";
  return s;
}

std::string namespaceJson(const NamespaceRecord& ns, bool withTypeMeta) {
  return "{" + typeMeta(withTypeMeta, "Namespace") + "\"metadata\":{\"name\":" + quoteJsonString(ns.name) +
         ",\"uid\":" + quoteJsonString(ns.uid) + ",\"resourceVersion\":" + rvString(ns.rv) +
         ",\"creationTimestamp\":" + quoteJsonString(ns.created) +
         ",\"labels\":{\"kubernetes.io/metadata.name\":" + quoteJsonString(ns.name) +
         "}},\"spec\":{\"finalizers\":[\"kubernetes\"]},\"status\":{\"phase\":\"Active\"}}";
}

std::string podJson(const PodRecord& p, bool withTypeMeta) {
  std::string s = "{" + typeMeta(withTypeMeta, "Pod");
  s += "\"metadata\":{\"name\":" + quoteJsonString(p.name) + ",\"namespace\":" + quoteJsonString(p.ns) +
       ",\"uid\":" + quoteJsonString(p.uid) + ",\"resourceVersion\":" + rvString(p.rv) +
       ",\"creationTimestamp\":" + quoteJsonString(p.created);
  // This timestamp is what marks a pod as terminating, so the key must be absent, not empty, on a
  // live one. The 30 matches terminationGracePeriodSeconds in the spec.
  if (!p.deletionTimestamp.empty())
    s += ",\"deletionTimestamp\":" + quoteJsonString(p.deletionTimestamp) + ",\"deletionGracePeriodSeconds\":30";
  s += ",\"labels\":{\"app\":\"minio\"}},";
  s += "\"spec\":{\"containers\":[{\"name\":\"minio\",\"image\":\"minio/minio:latest\",\"resources\":{},"
       "\"terminationMessagePath\":\"/dev/termination-log\",\"terminationMessagePolicy\":\"File\","
       "\"imagePullPolicy\":\"Always\"}],\"restartPolicy\":\"Always\",\"terminationGracePeriodSeconds\":30,"
       "\"dnsPolicy\":\"ClusterFirst\",\"serviceAccountName\":\"default\",\"serviceAccount\":\"default\",";
  if (!p.nodeName.empty()) s += "\"nodeName\":" + quoteJsonString(p.nodeName) + ",";
  s += "\"securityContext\":{},\"schedulerName\":\"default-scheduler\",\"priority\":0,"
       "\"enableServiceLinks\":true,\"preemptionPolicy\":\"PreemptLowerPriority\"},";
  // A pod without a node has to be Pending and has no startTime. A bound pod stays Running even
  // while terminating, because Kubernetes has no phase for that.
  if (p.nodeName.empty()) {
    s += "\"status\":{\"phase\":\"Pending\",\"qosClass\":\"BestEffort\"}}";
  } else {
    s += "\"status\":{\"phase\":\"Running\",\"startTime\":" + quoteJsonString(p.created) +
         ",\"qosClass\":\"BestEffort\"}}";
  }
  return s;
}

// Copies the record into the shape node_json.h takes and merges in default conditions. The cached
// itemJson is neither read nor filled here.
std::string renderNodeJson(const NodeRecord& n, bool withTypeMeta, bool realistic) {
  if (!realistic) return nodeJson(n, withTypeMeta);
  RealisticNode r;
  r.index = n.index;
  r.name = n.name;
  r.uid = n.uid;
  r.resourceVersion = static_cast<uint64_t>(n.rv);
  r.created = n.created;
  r.heartbeat = n.heartbeat;
  r.transition = n.transition;
  r.withTypeMeta = withTypeMeta;
  // A kubelet reports the pressure conditions before Ready; a test that set
  // only Ready still gets the usual five, its own last.
  for (const auto& c : realisticConditions(true)) {
    // Ready is not made up: a record without it yields a node without it.
    if (c.type == "Ready") continue;
    bool given = false;
    // Types alone are compared, so the record's status replaces the default. With DiskPressure and
    // Ready set, the remaining defaults come first, then those two in the record's order.
    for (const auto& g : n.conditions) given = given || g.type == c.type;
    if (!given) r.conditions.push_back(c);
  }
  r.conditions.insert(r.conditions.end(), n.conditions.begin(), n.conditions.end());
  return realisticNodeJson(r);
}

std::string renderNamespaceJson(const NamespaceRecord& ns, bool withTypeMeta, bool realistic) {
  if (!realistic) return namespaceJson(ns, withTypeMeta);
  return realisticNamespaceJson(ns.name, static_cast<uint64_t>(ns.rv), withTypeMeta);
}

std::string renderPodJson(const PodRecord& p, bool realistic) {
  // realisticPodJson takes no deletion time, so a pod being deleted uses the compact form;
  // otherwise it would look alive to the client.
  if (!realistic || !p.deletionTimestamp.empty()) return podJson(p, true);
  return realisticPodJson(p.ns, p.name, p.nodeName, p.created, static_cast<uint64_t>(p.rv));
}

// Saves rendering a node again when its list item is cached. The copy starts at the item's second
// character, because the new prefix brings its own opening brace. The item must have no type meta
// yet, and an empty string makes append throw std::out_of_range.
std::string withNodeTypeMeta(const std::string& itemJson) {
  std::string s;
  s.reserve(itemJson.size() + 40);
  s += "{\"kind\":\"Node\",\"apiVersion\":\"v1\",";
  s.append(itemJson, 1);
  return s;
}

// The items are views of finished JSON, which the caller must keep alive during the call.
std::string listJson(std::string_view kind, int64_t rv, const std::string& continueToken,
                     int64_t remainingItemCount, const std::vector<std::string_view>& items) {
  std::string s = "{\"kind\":\"" + std::string(kind) + "\",\"apiVersion\":\"v1\",\"metadata\":{\"resourceVersion\":" +
                  rvString(rv);
  // A remaining count belongs only to a page with more to follow, so it is written only beside a
  // token; a negative count is left out.
  if (!continueToken.empty()) {
    s += ",\"continue\":" + quoteJsonString(continueToken);
    if (remainingItemCount >= 0) s += ",\"remainingItemCount\":" + std::to_string(remainingItemCount);
  }
  s += "},\"items\":[";
  // Sizes are added up first so that a long list grows the string once. The 2 is for the closing
  // brackets, and each item counts a comma: items of 10 and 20 bytes reserve 34 more for the 33
  // used.
  size_t total = s.size() + 2;
  for (const auto& i : items) total += i.size() + 1;
  s.reserve(total);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ",";
    s += items[i];
  }
  s += "]}";
  return s;
}

// Only message and reason are quoted; details and listMeta must be complete JSON objects. An empty
// reason or details drops its key, but the message is written even when empty.
std::string statusJson(int code, std::string_view reason, std::string_view message,
                       std::string_view details, std::string_view listMeta) {
  std::string s = "{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"metadata\":" + std::string(listMeta) +
                  ",\"status\":\"Failure\",\"message\":" + quoteJsonString(message);
  if (!reason.empty()) s += ",\"reason\":" + quoteJsonString(reason);
  if (!details.empty()) s += ",\"details\":" + std::string(details);
  s += ",\"code\":" + std::to_string(code) + "}";
  return s;
}

// With nothing to report the result is {}. A retryAfterSeconds of 0 is a real value and is
// written; only negative ones are left out.
std::string detailsJson(std::string_view name, std::string_view kind,
                        const std::vector<StatusCause>& causes, int retryAfterSeconds) {
  std::string s = "{";
  // A length of 1 is just the opening brace; anything longer already holds a member and needs a
  // comma. This way any of the members may come first.
  auto sep = [&] {
    if (s.size() > 1) s += ",";
  };
  if (!name.empty()) {
    sep();
    s += "\"name\":" + quoteJsonString(name);
  }
  if (!kind.empty()) {
    sep();
    s += "\"kind\":" + quoteJsonString(kind);
  }
  if (!causes.empty()) {
    sep();
    s += "\"causes\":[";
    for (size_t i = 0; i < causes.size(); ++i) {
      if (i) s += ",";
      s += "{";
      // The comma can go with the reason because a message always follows, even an empty one.
      if (!causes[i].type.empty()) s += "\"reason\":" + quoteJsonString(causes[i].type) + ",";
      s += "\"message\":" + quoteJsonString(causes[i].message) + "}";
    }
    s += "]";
  }
  if (retryAfterSeconds >= 0) {
    sep();
    s += "\"retryAfterSeconds\":" + std::to_string(retryAfterSeconds);
  }
  s += "}";
  return s;
}

// An unlisted code gives an empty reason, which statusJson then leaves out.
std::string defaultReason(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 410: return "Expired";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "";
  }
}

// Never empty, unlike the reason: a code without a case gets the generic text. A refusal by the
// role does not use the 403 text but forbiddenMessage.
std::string defaultMessage(int code) {
  switch (code) {
    case 400: return "the server rejected our request for an unknown reason";
    case 401: return "Unauthorized";
    case 403: return "forbidden: User \"system:anonymous\" cannot get path \"/\"";
    case 404: return "the server could not find the requested resource";
    case 405: return "the server does not allow this method on the requested resource";
    case 409: return "the server reported a conflict";
    case 410: return "the resource requested is no longer available";
    case 429: return "Too many requests, please try again later.";
    case 500: return "Internal error occurred: an error on the server prevented the request from succeeding";
    case 503: return "the server is currently unable to handle the request";
    case 504: return "the server was unable to return a response in the time allotted, but may still be processing the request";
    default: return "an error on the server (\"unknown\") has prevented the request from succeeding";
  }
}

// The newline ends the event: a watch sends one JSON document per line, so objectJson must not
// contain a raw line break.
std::string watchEventLine(std::string_view type, const std::string& objectJson) {
  return "{\"type\":\"" + std::string(type) + "\",\"object\":" + objectJson + "}\n";
}

// A bookmark describes no node, only the version a client may resume its watch from. The null
// creationTimestamp is how Kubernetes encodes an unset time.
std::string bookmarkObjectJson(int64_t rv) {
  return "{\"kind\":\"Node\",\"apiVersion\":\"v1\",\"metadata\":{\"resourceVersion\":" + rvString(rv) +
         ",\"creationTimestamp\":null}}";
}

std::string apiVersionsJson(const std::string& serverAddress) {
  return "{\"kind\":\"APIVersions\",\"versions\":[\"v1\"],\"serverAddressByClientCIDRs\":"
         "[{\"clientCIDR\":\"0.0.0.0/0\",\"serverAddress\":" + quoteJsonString(serverAddress) + "}]}";
}

// No groups, because only the core v1 API is served; paths below /apis answer 404.
std::string apiGroupListJson() { return "{\"kind\":\"APIGroupList\",\"apiVersion\":\"v1\",\"groups\":[]}"; }

// These verbs are what discovery tells clients and do not control what is served: a POST on nodes
// answers 405 although create is listed.
std::string coreV1ResourcesJson() {
  const char* verbs = "[\"create\",\"delete\",\"deletecollection\",\"get\",\"list\",\"patch\",\"update\",\"watch\"]";
  const char* nsVerbs = "[\"create\",\"delete\",\"get\",\"list\",\"patch\",\"update\",\"watch\"]";
  std::string s = "{\"kind\":\"APIResourceList\",\"groupVersion\":\"v1\",\"resources\":[";
  s += std::string("{\"name\":\"namespaces\",\"singularName\":\"namespace\",\"namespaced\":false,\"kind\":\"Namespace\","
                   "\"verbs\":") + nsVerbs + ",\"shortNames\":[\"ns\"]},";
  s += std::string("{\"name\":\"nodes\",\"singularName\":\"node\",\"namespaced\":false,\"kind\":\"Node\",\"verbs\":") +
       verbs + ",\"shortNames\":[\"no\"]},";
  s += std::string("{\"name\":\"pods\",\"singularName\":\"pod\",\"namespaced\":true,\"kind\":\"Pod\",\"verbs\":") + verbs +
       ",\"shortNames\":[\"po\"],\"categories\":[\"all\"]}";
  s += "]}";
  return s;
}

// The minor number, gitVersion and the kubeletVersion in nodeJson name the same release; change
// them together.
std::string versionJson() {
  return "{\"major\":\"1\",\"minor\":\"32\",\"gitVersion\":\"v1.32.0\","
         "\"gitCommit\":\"70d3cc986aa8221cd1dfb1121852688902d3bf53\",\"gitTreeState\":\"clean\","
         "\"buildDate\":\"2024-12-11T17:59:15Z\",\"compiler\":\"gc\",\"platform\":\"linux/amd64\"}";
}

}  // namespace fake::detail

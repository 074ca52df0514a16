// A NodeList as the API server sends it for the controller's node list
// (GET /api/v1/nodes, compact JSON) when the nodes are kwok's: the shape of a
// list captured from the control plane of scripts/controlplane.sh at 1,000
// nodes (3,070,227 bytes; 1,000 nodes here come within 1 % of it; other
// captures ran 2.8 to 3.1 KB per node, as managedFields vary), metadata with
// managedFields and the four conditions kwok reports. Names, uids and resource versions vary per node;
// items come in the server's order (by name). Denser in keys and short
// strings than the synthetic production nodes of testing/node_json.h.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// Builds one node's JSON by copying the template and putting values in place of its @NAME@, @UID@
// and @RV@ marks. The output depends on the two arguments alone, so the same node and version give
// the same bytes in a list of any length.
inline std::string kwokNode(int n, int resourceVersion) {
  // Static, so the long text becomes a string once, on the first call. The template may hold '@'
  // only as part of a paired mark.
  static const std::string kTemplate =
    R"json({"metadata":{"name":"@NAME@","uid":"@UID@","resourceVersion":"@RV@","creationTimestamp":"2026-12-16T22:28:31Z",)json"
    R"json("labels":{"kubernetes.io/arch":"amd64","kubernetes.io/hostname":"@NAME@","kubernetes.io/os":"linux",)json"
    R"json("type":"kwok"},"annotations":{"node.alpha.kubernetes.io/ttl":"30"},)json"
    R"json("managedFields":[{"manager":"kubectl-create","operation":"Update","apiVersion":"v1",)json"
    R"json("time":"2026-12-16T22:28:31Z","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{"f:labels":{".":{},)json"
    R"json("f:kubernetes.io/arch":{},"f:kubernetes.io/hostname":{},"f:kubernetes.io/os":{},"f:type":{}}}}},)json"
    R"json({"manager":"kwok","operation":"Update","apiVersion":"v1","time":"2026-12-16T22:28:31Z","fieldsType":"FieldsV1",)json"
    R"json("fieldsV1":{"f:status":{"f:addresses":{".":{},"k:{\"type\":\"InternalIP\"}":{".":{},"f:address":{},)json"
    R"json("f:type":{}}},"f:conditions":{".":{},"k:{\"type\":\"DiskPressure\"}":{".":{},"f:lastHeartbeatTime":{},)json"
    R"json("f:lastTransitionTime":{},"f:message":{},"f:reason":{},"f:status":{},"f:type":{}},)json"
    R"json("k:{\"type\":\"MemoryPressure\"}":{".":{},"f:lastHeartbeatTime":{},"f:lastTransitionTime":{},"f:message":{},)json"
    R"json("f:reason":{},"f:status":{},"f:type":{}},"k:{\"type\":\"PIDPressure\"}":{".":{},"f:lastHeartbeatTime":{},)json"
    R"json("f:lastTransitionTime":{},"f:message":{},"f:reason":{},"f:status":{},"f:type":{}},)json"
    R"json("k:{\"type\":\"Ready\"}":{".":{},"f:lastHeartbeatTime":{},"f:lastTransitionTime":{},"f:message":{},)json"
    R"json("f:reason":{},"f:status":{},"f:type":{}}},"f:phase":{}}},"subresource":"status"},)json"
    R"json({"manager":"kube-controller-manager","operation":"Update","apiVersion":"v1","time":"2026-12-16T22:28:49Z",)json"
    R"json("fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{"f:annotations":{".":{},)json"
    R"json("f:node.alpha.kubernetes.io/ttl":{}}}}}]},"spec":{"taints":[{"key":"node.kubernetes.io/not-ready",)json"
    R"json("effect":"NoSchedule"}]},"status":{"capacity":{"cpu":"8","memory":"32Gi","pods":"110"},)json"
    R"json("allocatable":{"cpu":"8","memory":"32Gi","pods":"110"},"phase":"Running",)json"
    R"json("conditions":[{"type":"MemoryPressure","status":"False","lastHeartbeatTime":"2026-12-16T22:28:31Z",)json"
    R"json("lastTransitionTime":"2026-12-16T22:28:31Z","reason":"KubeletHasSufficientMemory",)json"
    R"json("message":"kubelet has sufficient memory available"},{"type":"DiskPressure","status":"False",)json"
    R"json("lastHeartbeatTime":"2026-12-16T22:28:31Z","lastTransitionTime":"2026-12-16T22:28:31Z",)json"
    R"json("reason":"KubeletHasNoDiskPressure","message":"kubelet has no disk pressure"},{"type":"PIDPressure",)json"
    R"json("status":"False","lastHeartbeatTime":"2026-12-16T22:28:31Z","lastTransitionTime":"2026-12-16T22:28:31Z",)json"
    R"json("reason":"KubeletHasSufficientPID","message":"kubelet has sufficient PID available"},{"type":"Ready",)json"
    R"json("status":"True","lastHeartbeatTime":"2026-12-16T22:28:31Z","lastTransitionTime":"2026-12-16T22:28:31Z",)json"
    R"json("reason":"KubeletReady","message":"kubelet is posting ready status"}],"addresses":[{"type":"InternalIP",)json"
    R"json("address":"10.1.0.1"}],"daemonEndpoints":{"kubeletEndpoint":{"Port":0}},"nodeInfo":{"machineID":"",)json"
    R"json("systemUUID":"","bootID":"","kernelVersion":"","osImage":"","containerRuntimeVersion":"","kubeletVersion":"",)json"
    R"json("kubeProxyVersion":"","operatingSystem":"","architecture":""}}})json";
  // Room for the longest values: "node-" and an int take at most 16 characters, the uid 36, the
  // version 11, each with a terminating zero.
  char name[32], uid[40], rv[16];
  std::snprintf(name, sizeof name, "node-%d", n);
  // The node number is added to the first and last uid groups, so each n gets its own uid in the
  // usual 8-4-4-4-12 layout. Node 1 gives 1a720e32-ec99-4de7-af09-0000605a575b. The sums are
  // unsigned, so they wrap instead of overflowing.
  std::snprintf(uid, sizeof uid, "%08x-ec99-4de7-af09-%012x", 0x1a720e31u + unsigned(n), 0x605a575au + unsigned(n));
  std::snprintf(rv, sizeof rv, "%d", resourceVersion);
  std::string out;
  out.reserve(kTemplate.size() + 16);
  // Each round copies the plain text before the next mark, then the mark's value, and resumes
  // behind the closing '@'. This is one pass from left to right, so inserted values are not
  // searched again.
  for (size_t i = 0; i < kTemplate.size();) {
    const size_t at = kTemplate.find('@', i);
    // The template ends in plain text, so this branch copies the tail and ends the loop.
    if (at == std::string::npos) {
      out.append(kTemplate, i, std::string::npos);
      break;
    }
    out.append(kTemplate, i, at - i);
    // An unpaired '@' would leave close at npos and i would wrap to 0, starting the template again
    // without end.
    const size_t close = kTemplate.find('@', at + 1);
    const std::string key = kTemplate.substr(at + 1, close - at - 1);
    // Anything but NAME and UID gets the resource version, so a new kind of mark needs its own
    // case here.
    out += key == "NAME" ? name : key == "UID" ? uid : rv;
    i = close + 1;
  }
  return out;
}

// Wraps count nodes, numbered from 1, in a NodeList. A count of zero or less gives a valid list
// with empty items.
inline std::string kwokNodeListJson(int count) {
  std::vector<std::pair<std::string, int>> names;
  for (int n = 1; n <= count; ++n) names.emplace_back("node-" + std::to_string(n), n);
  // Sorted as text, not by number: with 12 nodes the order is node-1, node-10, node-11, node-12,
  // node-2. The names are distinct, so the number in the pair does not affect the order.
  std::sort(names.begin(), names.end());
  std::string out = R"({"kind":"NodeList","apiVersion":"v1","metadata":{"resourceVersion":"7501"},"items":[)";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    // The version follows the node's number, not its place in the list: node-1 has 297 and
    // node-5000 has 5296. Up to 7,205 nodes, no item is newer than the list's own 7501.
    out += kwokNode(names[i].second, 296 + names[i].second);
  }
  out += "]}";
  return out;
}

}  // namespace bench

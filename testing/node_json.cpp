/*
 * Builds the JSON text of Kubernetes nodes, namespaces and pods, alone or in lists, by appending
 * to strings. Details the caller does not give are worked out from a node's index or from a hash
 * of the object's names, and turned into ids and digests by the small hash helpers at the top. No
 * clock or random source is read, so equal arguments give equal text on every run. The list
 * builders call the single-object builders with the type fields left out and join the items with
 * commas.
 */
#include "testing/node_json.h"

#include <cstdio>
#include <string_view>

#include "testing/fake_api_objects.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace fake {

namespace {

// Spreads neighbouring seeds, such as 1 and 2, over all 64 bits. Unsigned arithmetic wraps, so
// overflow is harmless, and each step can be undone (the multipliers are odd), so two different
// seeds never give the same result.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Folds in one byte at a time, xor first and then multiply, so the order of the bytes counts. The
// loop variable is unsigned so that bytes above 127 do not spread a sign into the high bits. Empty
// text gives the start value. Changing either constant changes every digest and id that is drawn
// from a name.
uint64_t hashText(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// n lower-case hex digits drawn from seed.
std::string hexDigits(uint64_t seed, int n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n);
  // The length plays no part in the seed, so a shorter draw is the beginning of a longer one from
  // the same seed. Calls that must give unrelated digits need different seeds.
  uint64_t v = mix(seed);
  for (int i = 0; i < n; ++i) {
    // One 64-bit value holds 16 digits, so it is mixed again after each 16. With n = 40, digits 0
    // to 15 come from the first value, 16 to 31 from the second and 32 to 39 from the third. Index
    // 0 is left out because v is fresh there.
    if (i % 16 == 0 && i) v = mix(v);
    // Takes the lowest four bits first; the shift runs from 0 to 60 and so stays below the width
    // of v.
    out += hex[(v >> ((i % 16) * 4)) & 15];
  }
  return out;
}

// Cuts 32 digits into the 8-4-4-4-12 groups of a UUID. Only the shape is kept: the version and
// variant places hold ordinary digits from the seed.
std::string uidFor(uint64_t seed) {
  std::string h = hexDigits(seed, 32);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

// Days stop at 28 so that the date exists in every month, and months wrap after 336 days, so the
// year stays 2024. Offset 299 gives day 1 + 19 = 20 and month 1 + 10 = 11, that is 2024-11-20;
// second 3700 gives 01:01:40. Both arguments must be zero or more, since a negative remainder
// would yield an invalid date.
std::string timeAt(int dayOffset, int secondOfDay) {
  int day = 1 + dayOffset % 28;
  int month = 1 + (dayOffset / 28) % 12;
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-%02d-%02dT%02d:%02d:%02dZ", month, day, secondOfDay / 3600 % 24,
                secondOfDay / 60 % 60, secondOfDay % 60);
  return buf;
}

// One container image: the name without tag or digest, the tag, and a base size in bytes to which
// appendImages adds a little per node.
struct Image {
  const char* repo;
  const char* tag;
  uint64_t size;
};

// What the daemon sets, system pods and a typical workload mix leave on a node.
constexpr Image kImages[] = {
    {"registry.k8s.io/kube-proxy", "v1.32.0", 30907245},
    {"registry.k8s.io/pause", "3.10", 320368},
    {"registry.k8s.io/coredns/coredns", "v1.11.3", 18562039},
    {"registry.k8s.io/metrics-server/metrics-server", "v0.7.2", 19494617},
    {"registry.k8s.io/sig-storage/csi-node-driver-registrar", "v2.12.0", 10868713},
    {"registry.k8s.io/sig-storage/livenessprobe", "v2.14.0", 10318263},
    {"registry.k8s.io/sig-storage/csi-provisioner", "v5.1.0", 32179245},
    {"registry.k8s.io/sig-storage/csi-attacher", "v4.7.0", 29804812},
    {"registry.k8s.io/sig-storage/csi-resizer", "v1.12.0", 30512034},
    {"registry.k8s.io/sig-storage/csi-snapshotter", "v8.1.0", 28713904},
    {"registry.k8s.io/ingress-nginx/controller", "v1.11.3", 105734913},
    {"registry.k8s.io/autoscaling/cluster-autoscaler", "v1.32.0", 48213744},
    {"registry.k8s.io/kube-state-metrics/kube-state-metrics", "v2.14.0", 21003121},
    {"registry.k8s.io/node-problem-detector/node-problem-detector", "v0.8.20", 62713190},
    {"docker.io/calico/node", "v3.29.1", 146201870},
    {"docker.io/calico/cni", "v3.29.1", 94183121},
    {"docker.io/calico/kube-controllers", "v3.29.1", 35021877},
    {"docker.io/calico/typha", "v3.29.1", 31002918},
    {"docker.io/calico/pod2daemon-flexvol", "v3.29.1", 7417031},
    {"quay.io/prometheus/node-exporter", "v1.8.2", 12136817},
    {"quay.io/prometheus/prometheus", "v2.55.1", 116730910},
    {"quay.io/prometheus/alertmanager", "v0.27.0", 31245106},
    {"quay.io/prometheus-operator/prometheus-config-reloader", "v0.78.2", 13811472},
    {"quay.io/prometheus-operator/prometheus-operator", "v0.78.2", 17301829},
    {"docker.io/grafana/grafana", "11.3.1", 124319820},
    {"docker.io/grafana/promtail", "3.3.0", 80122718},
    {"docker.io/grafana/loki", "3.3.0", 40188290},
    {"quay.io/jetstack/cert-manager-controller", "v1.16.2", 19401233},
    {"quay.io/jetstack/cert-manager-webhook", "v1.16.2", 16902177},
    {"quay.io/jetstack/cert-manager-cainjector", "v1.16.2", 14330981},
    {"docker.io/minio/minio", "RELEASE.2024-11-07T00-52-20Z", 59231077},
    {"docker.io/minio/mc", "RELEASE.2024-11-17T19-35-25Z", 27801003},
    {"docker.io/library/nginx", "1.27.3", 72099501},
    {"docker.io/library/redis", "7.4.1", 45007133},
    {"docker.io/library/postgres", "17.2", 153300912},
    {"docker.io/library/busybox", "1.37.0", 2166802},
    {"docker.io/bitnami/kubectl", "1.32.0", 80311202},
    {"docker.io/fluent/fluent-bit", "3.2.2", 36300177},
    {"ghcr.io/external-secrets/external-secrets", "v0.11.0", 32800143},
    {"quay.io/argoproj/argocd", "v2.13.2", 178201336},
    {"docker.io/velero/velero", "v1.15.0", 69002291},
    {"public.ecr.aws/aws-ec2/aws-node-termination-handler", "v1.22.1", 20441908},
};

// Appends the "images" member without a comma after it, so the caller has to begin its next member
// with one.
void appendImages(std::string& s, int index) {
  s += "\"images\":[";
  bool first = true;
  for (const auto& im : kImages) {
    if (!first) s += ',';
    first = false;
    std::string repo = im.repo;
    // The digest belongs to the image, the same on every node that pulled it.
    std::string digest = hexDigits(hashText(repo) ^ hashText(im.tag), 64);
    s += "{\"names\":[\"";
    s += repo;
    s += "@sha256:";
    s += digest;
    s += "\",\"";
    s += repo;
    s += ':';
    s += im.tag;
    s += '"';
    // Some nodes keep an older tag of the same image too.
    if ((hashText(repo) + static_cast<uint64_t>(index)) % 3 == 0) {
      s += ",\"";
      s += repo;
      s += "@sha256:";
      // The tag is left out of this seed and 7 is added, so the digest differs from the one above
      // while staying the same on all nodes that list it.
      s += hexDigits(hashText(repo) + 7, 64);
      s += '"';
    }
    s += "],\"sizeBytes\":";
    // Varies the size between nodes by 0 to 6 steps of 4096 bytes. Index 9 adds 2 steps, so an
    // image of 320368 bytes is listed with 328560.
    s += std::to_string(im.size + static_cast<uint64_t>(index % 7) * 4096);
    s += '}';
  }
  s += "]";
}

// Returns the reason and sets message to match it, both chosen from the condition's type and
// status. "True" is the healthy status for Ready and the bad one for the pressure and network
// types. Those types compare with "True" only, so an "Unknown" MemoryPressure gets the healthy
// texts.
std::string conditionReason(const Condition& c, std::string& message) {
  bool on = c.status == "True";
  if (c.type == "Ready") {
    if (on) {
      message = "kubelet is posting ready status";
      return "KubeletReady";
    }
    // Tested before the general case below, which takes any remaining status, an empty one
    // included, as not ready.
    if (c.status == "Unknown") {
      message = "Kubelet stopped posting node status.";
      return "NodeStatusUnknown";
    }
    message = "container runtime network not ready: NetworkReady=false reason:NetworkPluginNotReady "
              "message:Network plugin returns error: cni plugin not initialized";
    return "KubeletNotReady";
  }
  if (c.type == "MemoryPressure") {
    message = on ? "kubelet has insufficient memory available" : "kubelet has sufficient memory available";
    return on ? "KubeletHasInsufficientMemory" : "KubeletHasSufficientMemory";
  }
  if (c.type == "DiskPressure") {
    message = on ? "kubelet has disk pressure" : "kubelet has no disk pressure";
    return on ? "KubeletHasDiskPressure" : "KubeletHasNoDiskPressure";
  }
  if (c.type == "PIDPressure") {
    message = on ? "kubelet has insufficient PID available" : "kubelet has sufficient PID available";
    return on ? "KubeletHasInsufficientPID" : "KubeletHasSufficientPID";
  }
  if (c.type == "NetworkUnavailable") {
    message = on ? "Calico is not running on this node" : "Calico is running on this node";
    return on ? "CalicoIsDown" : "CalicoIsUp";
  }
  // Types without a text of their own still get a non-empty reason and message: type "Foo" with
  // status "True" gives "KubeletFoo" and "kubelet reports Foo True".
  message = "kubelet reports " + c.type + " " + c.status;
  return "Kubelet" + c.type;
}

}  // namespace

// Writes the index as address parts in base 256. Index 70000 is 1 * 65536 + 17 * 256 + 112, which
// gives ip-10-17-17-112. The second part stays between 16 and 215, so names repeat only after 200
// * 65536 nodes. The address in realisticNodeJson uses the same sums; change both together.
std::string realisticNodeName(int index) {
  return "ip-10-" + std::to_string(16 + index / 65536 % 200) + "-" + std::to_string(index / 256 % 256) + "-" +
         std::to_string(index % 256) + ".eu-west-1.compute.internal";
}

// The first four are "False", the healthy status for their types, so only the last entry, Ready,
// depends on the argument.
std::vector<Condition> realisticConditions(bool ready) {
  return {{"NetworkUnavailable", "False"},
          {"MemoryPressure", "False"},
          {"DiskPressure", "False"},
          {"PIDPressure", "False"},
          {"Ready", ready ? "True" : "False"}};
}

// Each empty text field of n gets a value worked out from the index; a field that is set is used
// as given. The uid and the three times go between quotes unescaped, and the name also stands raw
// inside an annotation, so none of them may hold characters that JSON would escape. The index must
// not be negative.
std::string realisticNodeJson(const RealisticNode& n) {
  const int idx = n.index;
  const std::string name = n.name.empty() ? realisticNodeName(idx) : n.name;
  // Node uids take the odd seeds and boot ids, further down, the even ones from 2 up, so no
  // derived uid equals another node's or any boot id.
  const std::string uid = n.uid.empty() ? uidFor(static_cast<uint64_t>(idx) * 2 + 1) : n.uid;
  // Index 400 gives day offset 100 and second 14800, that is 2024-04-17T04:06:40Z. Offsets end at
  // 299, so the latest derived date is 2024-11-20, before the default heartbeat.
  const std::string created = n.created.empty() ? timeAt(idx % 300, (idx * 37) % 86400) : n.created;
  const std::string heartbeat = n.heartbeat.empty() ? "2024-12-16T06:30:12Z" : n.heartbeat;
  // Has to follow the line that settles created: by default the conditions last changed when the
  // node was made.
  const std::string transition = n.transition.empty() ? created : n.transition;
  // Follows the index even when the caller gives a name, so a custom name does not change the
  // address.
  const std::string ip = "10." + std::to_string(16 + idx / 65536 % 200) + "." + std::to_string(idx / 256 % 256) +
                         "." + std::to_string(idx % 256);
  const std::string instance = "i-0" + hexDigits(static_cast<uint64_t>(idx) * 5 + 3, 16);
  // Zones go round in threes and machine types in fours, so the pairs repeat every 12 nodes. Index
  // 4 is in eu-west-1b with the smaller type.
  const char* zone = (idx % 3 == 0) ? "eu-west-1a" : (idx % 3 == 1) ? "eu-west-1b" : "eu-west-1c";
  const char* type = (idx % 4 == 0) ? "m6i.2xlarge" : "m6i.4xlarge";
  const std::string cidr = "192.168." + std::to_string(idx % 256) + ".0/24";

  std::string s;
  // Room for a whole node, to save regrowing the string; a longer text still fits, at the cost of
  // a new allocation.
  s.reserve(14 * 1024);
  s += '{';
  // Objects inside a Kubernetes list do not carry these two fields, because the list names the
  // kind; the list builder turns them off.
  if (n.withTypeMeta) s += "\"kind\":\"Node\",\"apiVersion\":\"v1\",";
  // quoteJsonString supplies the quotes around the name itself, while the plain values have theirs
  // written out here.
  s += "\"metadata\":{\"name\":" + quoteJsonString(name) + ",\"uid\":\"" + uid + "\",\"resourceVersion\":\"" +
       std::to_string(n.resourceVersion) + "\",\"creationTimestamp\":\"" + created + "\",";
  // The zone and the type each appear under an older and a newer label key and must agree. The
  // cloud provider value has a fixed seed, so it is the same on every node.
  s += "\"labels\":{\"beta.kubernetes.io/arch\":\"amd64\",\"beta.kubernetes.io/instance-type\":\"" +
       std::string(type) +
       "\",\"beta.kubernetes.io/os\":\"linux\",\"failure-domain.beta.kubernetes.io/region\":\"eu-west-1\","
       "\"failure-domain.beta.kubernetes.io/zone\":\"" + zone +
       "\",\"k8s.io/cloud-provider-aws\":\"" + hexDigits(77, 32) +
       "\",\"kubernetes.io/arch\":\"amd64\",\"kubernetes.io/hostname\":" + quoteJsonString(name) +
       ",\"kubernetes.io/os\":\"linux\",\"node-role.kubernetes.io/worker\":\"\","
       "\"node.kubernetes.io/instance-type\":\"" + type +
       "\",\"topology.ebs.csi.aws.com/zone\":\"" + zone +
       "\",\"topology.kubernetes.io/region\":\"eu-west-1\",\"topology.kubernetes.io/zone\":\"" + zone +
       "\",\"nodepool.example.com/name\":\"general-" + std::to_string(idx % 5) +
       "\",\"storage.example.com/minio\":\"true\"},";
  // Annotations hold JSON text, escaped, as tools write them.
  s += "\"annotations\":{\"alpha.kubernetes.io/provided-node-ip\":\"" + ip +
       "\",\"csi.volume.kubernetes.io/nodeid\":\"{\\\"ebs.csi.aws.com\\\":\\\"" + instance +
       "\\\"}\",\"kubectl.kubernetes.io/last-applied-configuration\":\"{\\\"apiVersion\\\":\\\"v1\\\","
       "\\\"kind\\\":\\\"Node\\\",\\\"metadata\\\":{\\\"annotations\\\":{},\\\"labels\\\":{"
       "\\\"nodepool.example.com/name\\\":\\\"general-" + std::to_string(idx % 5) +
       "\\\",\\\"storage.example.com/minio\\\":\\\"true\\\"},\\\"name\\\":\\\"" + name +
       "\\\"},\\\"spec\\\":{\\\"taints\\\":[]}}\\n\","
       "\"node.alpha.kubernetes.io/ttl\":\"0\",\"projectcalico.org/IPv4Address\":\"" + ip +
       "/19\",\"projectcalico.org/IPv4IPIPTunnelAddr\":\"" + cidr.substr(0, cidr.size() - 4) + "1" +
       "\",\"volumes.kubernetes.io/controller-managed-attach-detach\":\"true\"}},";
  // The provider id joins the zone of the labels with the instance id of the annotation, so all
  // three describe one machine.
  s += "\"spec\":{\"podCIDR\":\"" + cidr + "\",\"podCIDRs\":[\"" + cidr + "\"],\"providerID\":\"aws:///" + zone +
       "/" + instance + "\"},";
  s += "\"status\":{";
  // The same test as for the machine type above, so that the smaller type reports the smaller CPU
  // count and memory.
  const char* cpu = (idx % 4 == 0) ? "8" : "16";
  const char* mem = (idx % 4 == 0) ? "32386696Ki" : "64773392Ki";
  // The std::string is needed: a literal and a const char* are both pointers and cannot be added.
  s += std::string("\"capacity\":{\"attachable-volumes-aws-ebs\":\"25\",\"cpu\":\"") + cpu +
       "\",\"ephemeral-storage\":\"104845292Ki\",\"hugepages-1Gi\":\"0\",\"hugepages-2Mi\":\"0\",\"memory\":\"" +
       mem + "\",\"pods\":\"110\"},";
  s += std::string("\"allocatable\":{\"attachable-volumes-aws-ebs\":\"25\",\"cpu\":\"") + cpu +
       "\",\"ephemeral-storage\":\"95551679124\",\"hugepages-1Gi\":\"0\",\"hugepages-2Mi\":\"0\",\"memory\":\"" +
       mem + "\",\"pods\":\"110\"},";
  s += "\"conditions\":[";
  // Keeps the caller's order, and no conditions give an empty array rather than a missing member.
  for (size_t i = 0; i < n.conditions.size(); ++i) {
    const auto& c = n.conditions[i];
    std::string message;
    std::string reason = conditionReason(c, message);
    if (i) s += ',';
    s += "{\"type\":" + quoteJsonString(c.type) + ",\"status\":" + quoteJsonString(c.status) +
         ",\"lastHeartbeatTime\":\"" + heartbeat + "\",\"lastTransitionTime\":\"" + transition +
         "\",\"reason\":" + quoteJsonString(reason) + ",\"message\":" + quoteJsonString(message) + "}";
  }
  s += "],";
  s += "\"addresses\":[{\"type\":\"InternalIP\",\"address\":\"" + ip + "\"},{\"type\":\"InternalDNS\",\"address\":" +
       quoteJsonString(name) + "},{\"type\":\"Hostname\",\"address\":" + quoteJsonString(name) + "}],";
  s += "\"daemonEndpoints\":{\"kubeletEndpoint\":{\"Port\":10250}},";
  // Each node has a block of seven seeds and uses the first to the sixth: node 1 takes 8 to 13,
  // node 2 takes 15 to 20, so no seed is used twice here. "ec2" and five digits make up the first
  // group of eight in the system UUID.
  s += "\"nodeInfo\":{\"machineID\":\"" + hexDigits(static_cast<uint64_t>(idx) * 7 + 1, 32) +
       "\",\"systemUUID\":\"ec2" + hexDigits(static_cast<uint64_t>(idx) * 7 + 2, 5) + "-" +
       hexDigits(static_cast<uint64_t>(idx) * 7 + 3, 4) + "-" + hexDigits(static_cast<uint64_t>(idx) * 7 + 4, 4) +
       "-" + hexDigits(static_cast<uint64_t>(idx) * 7 + 5, 4) + "-" +
       hexDigits(static_cast<uint64_t>(idx) * 7 + 6, 12) + "\",\"bootID\":\"" +
       uidFor(static_cast<uint64_t>(idx) * 2 + 2) +
       "\",\"kernelVersion\":\"6.1.0-28-cloud-amd64\",\"osImage\":\"Debian GNU/Linux 12 (bookworm)\","
       "\"containerRuntimeVersion\":\"containerd://1.7.24\",\"kubeletVersion\":\"v1.32.0\","
       "\"kubeProxyVersion\":\"v1.32.0\",\"operatingSystem\":\"linux\",\"architecture\":\"amd64\"},";
  appendImages(s, idx);
  // Both lists draw the volume id from the same seed, so the volume in use is also the one
  // attached.
  s += ",\"volumesInUse\":[\"kubernetes.io/csi/ebs.csi.aws.com^vol-0" + hexDigits(static_cast<uint64_t>(idx) + 900, 16) +
       "\"],\"volumesAttached\":[{\"name\":\"kubernetes.io/csi/ebs.csi.aws.com^vol-0" +
       hexDigits(static_cast<uint64_t>(idx) + 900, 16) + "\",\"devicePath\":\"\"}]";
  // Closes the status and then the node.
  s += "}}";
  return s;
}

// Shorthand for a node with the usual five conditions; whatever is not set here keeps its
// RealisticNode default.
std::string realisticNodeJson(int index, bool ready, uint64_t resourceVersion) {
  RealisticNode n;
  n.index = index;
  n.resourceVersion = resourceVersion;
  n.conditions = realisticConditions(ready);
  return realisticNodeJson(n);
}

// Item versions start at 500 and the list's own is 1000 + count, so each item is older than the
// list. A count of 0 gives an empty items array.
std::string realisticNodeListJson(int count, int notReadyEvery) {
  std::string s = "{\"kind\":\"NodeList\",\"apiVersion\":\"v1\",\"metadata\":{\"resourceVersion\":\"" +
                  std::to_string(1000 + count) + "\"},\"items\":[";
  // The count must not be negative: the cast would turn it into a huge size and reserve would
  // throw.
  s.reserve(static_cast<size_t>(count) * 13 * 1024 + 128);
  // One object serves all items. Its name, uid and times are never set, so each item derives its
  // own from the index.
  RealisticNode n;
  n.withTypeMeta = false;
  for (int i = 0; i < count; ++i) {
    if (i) s += ',';
    n.index = i;
    n.resourceVersion = 500 + static_cast<uint64_t>(i);
    // Counts from 1: with notReadyEvery = 3 and 7 nodes, indexes 2 and 5 are not ready. Zero or
    // less makes all nodes ready, and the test before the remainder also prevents a division by
    // zero.
    n.conditions = realisticConditions(!(notReadyEvery > 0 && (i + 1) % notReadyEvery == 0));
    s += realisticNodeJson(n);
  }
  s += "]}";
  return s;
}

// Padding with zeros makes text order equal number order up to index 99999; 42 gives ns-00042. The
// buffer has room for any int.
std::string realisticNamespaceName(int index) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "ns-%05d", index);
  return buf;
}

// The uid and the creation time come from the name alone, so a new version of a namespace keeps
// both, and so does one deleted and made again under the same name.
std::string realisticNamespaceJson(const std::string& name, uint64_t resourceVersion, bool withTypeMeta) {
  const uint64_t h = hashText(name);
  const std::string created = timeAt(static_cast<int>(h % 300), static_cast<int>(h % 86400));
  std::string s = "{";
  if (withTypeMeta) s += "\"kind\":\"Namespace\",\"apiVersion\":\"v1\",";
  s += "\"metadata\":{\"name\":" + quoteJsonString(name) + ",\"uid\":\"" + uidFor(h) + "\",\"resourceVersion\":\"" +
       std::to_string(resourceVersion) + "\",\"creationTimestamp\":\"" + created +
       "\",\"labels\":{\"kubernetes.io/metadata.name\":" + quoteJsonString(name) +
       ",\"team\":\"storage\"},\"managedFields\":[{\"manager\":\"kubectl-create\",\"operation\":\"Update\","
       "\"apiVersion\":\"v1\",\"time\":\"" + created +
       "\",\"fieldsType\":\"FieldsV1\",\"fieldsV1\":{\"f:metadata\":{\"f:labels\":{\".\":{},"
       "\"f:kubernetes.io/metadata.name\":{},\"f:team\":{}}}}}]},"
       "\"spec\":{\"finalizers\":[\"kubernetes\"]},\"status\":{\"phase\":\"Active\"}}";
  return s;
}

// Items take versions from 100 up, each below the list's own 1000 + count.
std::string realisticNamespaceListJson(int count) {
  std::string s = "{\"kind\":\"NamespaceList\",\"apiVersion\":\"v1\",\"metadata\":{\"resourceVersion\":\"" +
                  std::to_string(1000 + count) + "\"},\"items\":[";
  for (int i = 0; i < count; ++i) {
    if (i) s += ',';
    s += realisticNamespaceJson(realisticNamespaceName(i), 100 + static_cast<uint64_t>(i), false);
  }
  s += "]}";
  return s;
}

// Unlike a node, a pod has no fallback for created: the text goes in unescaped and also serves as
// the start time and the time of each condition. The labels, host name and claim are fixed texts
// for minio-pod-0, so another name changes only metadata.name and the derived ids.
std::string realisticPodJson(const std::string& ns, const std::string& name, const std::string& nodeName,
                             const std::string& created, uint64_t resourceVersion) {
  // Namespace and name both enter the seed, so pods of one name in different namespaces get
  // different ids. The offsets 1 to 3 below keep the container id, owner uid and volume suffix
  // apart from the pod's uid.
  const uint64_t h = hashText(ns) ^ hashText(name);
  const std::string uid = uidFor(h);
  // Held in a variable because the network annotation and the container status must show the same
  // id.
  const std::string containerId = hexDigits(h + 1, 64);
  std::string s = "{\"kind\":\"Pod\",\"apiVersion\":\"v1\",\"metadata\":{\"name\":" + quoteJsonString(name) +
                  ",\"generateName\":\"minio-pod-\",\"namespace\":" + quoteJsonString(ns) + ",\"uid\":\"" + uid +
                  "\",\"resourceVersion\":\"" + std::to_string(resourceVersion) + "\",\"creationTimestamp\":\"" +
                  created +
                  "\",\"labels\":{\"app\":\"minio\",\"apps.kubernetes.io/pod-index\":\"0\","
                  "\"controller-revision-hash\":\"minio-pod-6d4b9c7f8\","
                  "\"statefulset.kubernetes.io/pod-name\":\"minio-pod-0\"},"
                  "\"annotations\":{\"cni.projectcalico.org/containerID\":\"" + containerId +
                  "\",\"cni.projectcalico.org/podIP\":\"192.168.3.17/32\","
                  "\"cni.projectcalico.org/podIPs\":\"192.168.3.17/32\"},"
                  "\"ownerReferences\":[{\"apiVersion\":\"apps/v1\",\"kind\":\"StatefulSet\",\"name\":\"minio-pod\","
                  "\"uid\":\"" + uidFor(h + 2) + "\",\"controller\":true,\"blockOwnerDeletion\":true}]},";
  // The token volume's suffix is drawn twice from h + 3, here and in the mount, because a mount
  // has to name an existing volume.
  s += "\"spec\":{\"volumes\":[{\"name\":\"data\",\"persistentVolumeClaim\":{\"claimName\":\"data-minio-pod-0\"}},"
       "{\"name\":\"kube-api-access-" + hexDigits(h + 3, 5) +
       "\",\"projected\":{\"sources\":[{\"serviceAccountToken\":{\"expirationSeconds\":3607,\"path\":\"token\"}},"
       "{\"configMap\":{\"name\":\"kube-root-ca.crt\",\"items\":[{\"key\":\"ca.crt\",\"path\":\"ca.crt\"}]}},"
       "{\"downwardAPI\":{\"items\":[{\"path\":\"namespace\",\"fieldRef\":{\"apiVersion\":\"v1\","
       "\"fieldPath\":\"metadata.namespace\"}}]}}],\"defaultMode\":420}}],"
       "\"containers\":[{\"name\":\"minio\",\"image\":\"docker.io/minio/minio:RELEASE.2024-11-07T00-52-20Z\","
       "\"args\":[\"server\",\"/data\",\"--console-address\",\":9001\"],"
       "\"ports\":[{\"name\":\"api\",\"containerPort\":9000,\"protocol\":\"TCP\"},"
       "{\"name\":\"console\",\"containerPort\":9001,\"protocol\":\"TCP\"}],"
       "\"env\":[{\"name\":\"MINIO_ROOT_USER\",\"valueFrom\":{\"secretKeyRef\":{\"name\":\"minio-creds\",\"key\":\"user\"}}},"
       "{\"name\":\"MINIO_ROOT_PASSWORD\",\"valueFrom\":{\"secretKeyRef\":{\"name\":\"minio-creds\",\"key\":\"password\"}}}],"
       "\"resources\":{\"limits\":{\"memory\":\"2Gi\"},\"requests\":{\"cpu\":\"500m\",\"memory\":\"1Gi\"}},"
       "\"volumeMounts\":[{\"name\":\"data\",\"mountPath\":\"/data\"},{\"name\":\"kube-api-access-" +
       hexDigits(h + 3, 5) +
       "\",\"readOnly\":true,\"mountPath\":\"/var/run/secrets/kubernetes.io/serviceaccount\"}],"
       "\"livenessProbe\":{\"httpGet\":{\"path\":\"/minio/health/live\",\"port\":9000,\"scheme\":\"HTTP\"},"
       "\"initialDelaySeconds\":10,\"timeoutSeconds\":1,\"periodSeconds\":10,\"successThreshold\":1,\"failureThreshold\":3},"
       "\"readinessProbe\":{\"httpGet\":{\"path\":\"/minio/health/ready\",\"port\":9000,\"scheme\":\"HTTP\"},"
       "\"timeoutSeconds\":1,\"periodSeconds\":10,\"successThreshold\":1,\"failureThreshold\":3},"
       "\"terminationMessagePath\":\"/dev/termination-log\",\"terminationMessagePolicy\":\"File\","
       "\"imagePullPolicy\":\"IfNotPresent\"}],"
       "\"restartPolicy\":\"Always\",\"terminationGracePeriodSeconds\":30,\"dnsPolicy\":\"ClusterFirst\","
       "\"serviceAccountName\":\"default\",\"serviceAccount\":\"default\",";
  // An empty node name means a pod not yet scheduled: the field is left out, not written as empty
  // text.
  if (!nodeName.empty()) s += "\"nodeName\":" + quoteJsonString(nodeName) + ",";
  s += "\"securityContext\":{\"fsGroup\":1000},\"hostname\":\"minio-pod-0\",\"subdomain\":\"minio\","
       "\"schedulerName\":\"default-scheduler\",\"tolerations\":[{\"key\":\"node.kubernetes.io/not-ready\","
       "\"operator\":\"Exists\",\"effect\":\"NoExecute\",\"tolerationSeconds\":300},"
       "{\"key\":\"node.kubernetes.io/unreachable\",\"operator\":\"Exists\",\"effect\":\"NoExecute\","
       "\"tolerationSeconds\":300}],\"priority\":0,\"enableServiceLinks\":true,"
       "\"preemptionPolicy\":\"PreemptLowerPriority\"},";
  // A pod without a node has no addresses, start time or container status to report, so it ends
  // here as Pending. This branch closes the status and the pod itself.
  if (nodeName.empty()) {
    s += "\"status\":{\"phase\":\"Pending\",\"qosClass\":\"Burstable\"}}";
    return s;
  }
  s += "\"status\":{\"phase\":\"Running\",\"conditions\":["
       "{\"type\":\"PodReadyToStartContainers\",\"status\":\"True\",\"lastProbeTime\":null,\"lastTransitionTime\":\"" +
       created + "\"},{\"type\":\"Initialized\",\"status\":\"True\",\"lastProbeTime\":null,\"lastTransitionTime\":\"" +
       created + "\"},{\"type\":\"Ready\",\"status\":\"True\",\"lastProbeTime\":null,\"lastTransitionTime\":\"" +
       created + "\"},{\"type\":\"ContainersReady\",\"status\":\"True\",\"lastProbeTime\":null,\"lastTransitionTime\":\"" +
       created + "\"},{\"type\":\"PodScheduled\",\"status\":\"True\",\"lastProbeTime\":null,\"lastTransitionTime\":\"" +
       created + "\"}],\"hostIP\":\"10.16.0.12\",\"hostIPs\":[{\"ip\":\"10.16.0.12\"}],\"podIP\":\"192.168.3.17\","
       "\"podIPs\":[{\"ip\":\"192.168.3.17\"}],\"startTime\":\"" + created +
       "\",\"containerStatuses\":[{\"name\":\"minio\",\"state\":{\"running\":{\"startedAt\":\"" + created +
       "\"}},\"lastState\":{},\"ready\":true,\"restartCount\":0,"
       "\"image\":\"docker.io/minio/minio:RELEASE.2024-11-07T00-52-20Z\",\"imageID\":\"docker.io/minio/minio@sha256:" +
       hexDigits(hashText("docker.io/minio/minio"), 64) + "\",\"containerID\":\"containerd://" + containerId +
       "\",\"started\":true}],\"qosClass\":\"Burstable\"}}";
  return s;
}

}  // namespace fake

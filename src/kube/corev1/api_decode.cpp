#include "kube/corev1/api_decode.h"

#include "support/rfc3339.h"

namespace rebalancer::kube {

// ---- Tables of the list answers ------------------------------------------

namespace {

// NodeList, into a NodeListPage: each item a NodeMeta of its own (a null
// one included), the list's metadata into the page.
constexpr JsonObject kPageMeta{jsonField<&NodeListPage::resourceVersion>("resourceVersion"),
                               jsonField<&NodeListPage::continueToken>("continue")};
constexpr JsonObject kPage{jsonField<&NodeListPage::items>("items", jsonList(kNodeMetaRule)),
                           jsonRow("metadata", kPageMeta)};

// NamespaceList, into a vector of names: items[*].metadata.name, each item
// read into its name.
constexpr JsonObject kNamespaceMeta{jsonRow("name", kJsonString)};
constexpr JsonObject kNamespace{jsonRow("metadata", kNamespaceMeta)};
constexpr JsonObject kNamespaceList{jsonRow("items", jsonList(kNamespace))};

}  // namespace

// ---- NodeFactsDecoder -------------------------------------------------

// items[*] into node_, node by node into onNode_. The rows of a Node's fields.
const JsonRule<NodeFactsDecoder>& NodeFactsDecoder::table() {
  using D = NodeFactsDecoder;
  static constexpr JsonObject kMeta{jsonField<&NodeFacts::name>("name")};
  // Each condition is the last one so far, its status read into that string;
  // without a status it reads as "", as does a null one. A later
  // "conditions" member replaces an earlier one.
  static constexpr JsonObject kCondition{jsonRow("status", kJsonString)};
  static constexpr JsonObject kNodeStatus{jsonRow(
      "conditions", jsonArray<NodeFacts>(
                        kCondition, [](NodeFacts& node) { node.lastConditionStatus.reset(); },
                        [](NodeFacts& node) -> std::string& {
                          std::optional<std::string>& last = node.lastConditionStatus;
                          if (last) last->clear();
                          else last.emplace();
                          return *last;
                        }))};
  static constexpr JsonObject kNode{jsonRow("metadata", kMeta), jsonRow("status", kNodeStatus)};
  // A null node reads as one without fields.
  static constexpr JsonObject kList{jsonRow(
      "items", jsonArray<D>(
                   kNode, [](D& d) { d.beginItems(); },
                   [](D& d) -> NodeFacts& {
                     d.node_.clear();
                     return d.node_;
                   },
                   [](D& d) { d.onNode_(d.node_); }))};
  return kList;
}

NodeFactsDecoder::NodeFactsDecoder(Visitor onNode, RestartHandler onRestart, size_t maxBytes)
    : BodyDecoder("node list", maxBytes, table(), *this),
      onNode_(std::move(onNode)),
      onRestart_(std::move(onRestart)) {}

void NodeFactsDecoder::restart() {
  itemsSeen_ = false;
  node_.clear();
}

// A later "items" member replaces the list read so far (a null one empties it).
void NodeFactsDecoder::beginItems() {
  if (itemsSeen_) onRestart_();
  itemsSeen_ = true;
}

// ---- NodeListPageDecoder ----------------------------------------------

NodeListPageDecoder::NodeListPageDecoder(size_t maxBytes) : BodyDecoder("node list", maxBytes, kPage, page_) {}

void NodeListPageDecoder::restart() { page_ = NodeListPage{}; }

// ---- NamespaceNamesDecoder --------------------------------------------

NamespaceNamesDecoder::NamespaceNamesDecoder(size_t maxBytes)
    : BodyDecoder("namespace list", maxBytes, kNamespaceList, names_) {}

void NamespaceNamesDecoder::restart() { names_.clear(); }

// ---- PodDecoder -------------------------------------------------------

// metadata.creationTimestamp and spec.nodeName.
const JsonRule<PodDecoder>& PodDecoder::table() {
  using D = PodDecoder;
  static constexpr JsonObject kMeta{jsonField<&D::created_>("creationTimestamp")};
  static constexpr JsonObject kSpec{jsonField<&PodFacts::nodeName>("nodeName")};
  static constexpr JsonObject kPod{jsonRow("metadata", kMeta), jsonField<&D::pod_>("spec", kSpec)};
  return kPod;
}

PodDecoder::PodDecoder(size_t maxBytes) : BodyDecoder("pod", maxBytes, table(), *this) {}

void PodDecoder::restart() {
  pod_ = PodFacts{};
  created_.clear();
}

Error PodDecoder::complete() {
  if (created_.empty()) return Error("metadata.creationTimestamp: missing");
  auto [time, timeErr] = parseRfc3339(created_);
  if (timeErr) return Error("metadata.creationTimestamp: " + timeErr.message());
  pod_.creationTime = time.seconds;
  return Error();
}

}  // namespace rebalancer::kube

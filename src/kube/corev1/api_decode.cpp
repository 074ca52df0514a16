#include "kube/corev1/api_decode.h"

#include "support/rfc3339.h"

namespace rebalancer::kube {

// ---- Tables of the list answers ------------------------------------------

namespace {

constexpr JsonRule kMetaName = jsonString<&NodeMeta::name>();
constexpr JsonRule kMetaVersion = jsonString<&NodeMeta::resourceVersion>();
constexpr JsonMember kMetaMembers[] = {{"name", kMetaName}, {"resourceVersion", kMetaVersion}};
constexpr JsonRule kMetadata = jsonObject(kMetaMembers);
constexpr JsonMember kNodeMetaMembers[] = {{"metadata", kMetadata}};

// NodeList, into a NodeListPage: each item a NodeMeta of its own (a null
// one included), the list's metadata into the page.
constexpr JsonRule kPageItem = jsonObject(
    kNodeMetaMembers,
    {.at = [](void* page) -> void* { return &static_cast<NodeListPage*>(page)->items.emplace_back(); }});
constexpr JsonRule kPageItems = jsonArray(kPageItem, {.at = [](void* page) -> void* {
                                            static_cast<NodeListPage*>(page)->items.clear();
                                            return page;
                                          }});
constexpr JsonRule kPageVersion = jsonString<&NodeListPage::resourceVersion>();
constexpr JsonRule kPageContinue = jsonString<&NodeListPage::continueToken>();
constexpr JsonMember kPageMetaMembers[] = {{"resourceVersion", kPageVersion}, {"continue", kPageContinue}};
constexpr JsonRule kPageMeta = jsonObject(kPageMetaMembers);
constexpr JsonMember kPageMembers[] = {{"items", kPageItems}, {"metadata", kPageMeta}};
constexpr JsonRule kPage = jsonObject(kPageMembers);

// NamespaceList, into a vector of names: items[*].metadata.name.
using Names = std::vector<std::string>;
constexpr JsonRule kName{.kind = JsonKind::String};  // the record is the name
constexpr JsonMember kNameMembers[] = {{"name", kName}};
constexpr JsonRule kNamespaceMeta = jsonObject(kNameMembers);
constexpr JsonMember kNamespaceMembers[] = {{"metadata", kNamespaceMeta}};
constexpr JsonRule kNamespace = jsonObject(
    kNamespaceMembers, {.at = [](void* names) -> void* { return &static_cast<Names*>(names)->emplace_back(); }});
constexpr JsonRule kNamespaceItems = jsonArray(kNamespace, {.at = [](void* names) -> void* {
                                                 static_cast<Names*>(names)->clear();
                                                 return names;
                                               }});
constexpr JsonMember kNamespaceListMembers[] = {{"items", kNamespaceItems}};
constexpr JsonRule kNamespaceList = jsonObject(kNamespaceListMembers);

}  // namespace

constexpr JsonRule kNodeMetaRule = jsonObject(kNodeMetaMembers);

// ---- NodeFactsDecoder -------------------------------------------------

// items[*] into node_, node by node into onNode_. The rows of a Node's fields.
const JsonRule& NodeFactsDecoder::table() {
  using D = NodeFactsDecoder;
  static constexpr JsonRule kName = jsonString<&NodeFacts::name>();
  static constexpr JsonMember kMetaMembers[] = {{"name", kName}};
  static constexpr JsonRule kMeta = jsonObjectIn<&D::node_>(kMetaMembers);
  // Each condition is the last one so far, its status read into that string;
  // without a status it reads as "", as does a null one.
  static constexpr JsonRule kStatus{.kind = JsonKind::String};  // the record is the status
  static constexpr JsonMember kConditionMembers[] = {{"status", kStatus}};
  static constexpr JsonRule kCondition = jsonObject(kConditionMembers, {.at = [](void* d) -> void* {
                                                       std::optional<std::string>& last =
                                                           static_cast<D*>(d)->node_.lastConditionStatus;
                                                       if (last) last->clear();
                                                       else last.emplace();
                                                       return &*last;
                                                     }});
  // A later "conditions" member replaces an earlier one.
  static constexpr JsonRule kConditions = jsonArray(kCondition, {.at = [](void* d) -> void* {
                                                      static_cast<D*>(d)->node_.lastConditionStatus.reset();
                                                      return d;
                                                    }});
  static constexpr JsonMember kNodeStatusMembers[] = {{"conditions", kConditions}};
  static constexpr JsonRule kNodeStatus = jsonObject(kNodeStatusMembers);
  static constexpr JsonMember kNodeMembers[] = {{"metadata", kMeta}, {"status", kNodeStatus}};
  static constexpr JsonRule kNode = jsonObject(kNodeMembers, {.at =
                                                                  // A null node reads as one without fields.
                                                                  [](void* d) -> void* {
                                                                    static_cast<D*>(d)->node_.clear();
                                                                    return d;
                                                                  },
                                                              .end =
                                                                  [](void* d) {
                                                                    D& self = *static_cast<D*>(d);
                                                                    self.onNode_(self.node_);
                                                                  }});
  static constexpr JsonRule kItems = jsonArray(kNode, {.at = [](void* d) -> void* {
                                                 static_cast<D*>(d)->beginItems();
                                                 return d;
                                               }});
  static constexpr JsonMember kListMembers[] = {{"items", kItems}};
  static constexpr JsonRule kList = jsonObject(kListMembers);
  return kList;
}

NodeFactsDecoder::NodeFactsDecoder(Visitor onNode, RestartHandler onRestart, size_t maxBytes)
    : BodyDecoder("node list", maxBytes, table(), this),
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

NodeListPageDecoder::NodeListPageDecoder(size_t maxBytes) : BodyDecoder("node list", maxBytes, kPage, &page_) {}

void NodeListPageDecoder::restart() { page_ = NodeListPage{}; }

// ---- NamespaceNamesDecoder --------------------------------------------

NamespaceNamesDecoder::NamespaceNamesDecoder(size_t maxBytes)
    : BodyDecoder("namespace list", maxBytes, kNamespaceList, &names_) {}

void NamespaceNamesDecoder::restart() { names_.clear(); }

// ---- PodDecoder -------------------------------------------------------

// metadata.creationTimestamp and spec.nodeName.
const JsonRule& PodDecoder::table() {
  using D = PodDecoder;
  static constexpr JsonRule kCreated = jsonString<&D::created_>();
  static constexpr JsonMember kMetaMembers[] = {{"creationTimestamp", kCreated}};
  static constexpr JsonRule kMeta = jsonObject(kMetaMembers);
  static constexpr JsonRule kNodeName = jsonString<&PodFacts::nodeName>();
  static constexpr JsonMember kSpecMembers[] = {{"nodeName", kNodeName}};
  static constexpr JsonRule kSpec = jsonObjectIn<&D::pod_>(kSpecMembers);
  static constexpr JsonMember kPodMembers[] = {{"metadata", kMeta}, {"spec", kSpec}};
  static constexpr JsonRule kPod = jsonObject(kPodMembers);
  return kPod;
}

PodDecoder::PodDecoder(size_t maxBytes) : BodyDecoder("pod", maxBytes, table(), this) {}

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

/*
 * Keeps a cluster's objects in memory and tells open watches about node changes. A node change
 * takes the next resource version, stores the old and new records in the history and queues one
 * event line on the open watches; namespaces and pods draw on the same counter but leave no
 * history. Older node lists come from undoing history on a copy of the current nodes, late watches
 * from replaying it. Methods ending in Locked expect the caller to hold the mutex, and one
 * condition variable serves both watch readers and those waiting for watches to open or close.
 */
#include "testing/fake_api_state.h"

#include <random>

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace fake::detail {
namespace {

// Enough for any test; a longer run forgets the oldest changes, as a real
// server's compaction would.
constexpr size_t kMaxHistory = 10000;
// A watch reader this far behind is cut off, like a slow watcher on the real server.
constexpr size_t kMaxQueuedLines = 20000;
// Resource versions start well above zero so that small numbers are always too old.
constexpr int64_t kFirstResourceVersion = 1000;

}  // namespace

// Both versions start equal, so a watch from 1000 is accepted and the first object gets 1001.
ClusterState::ClusterState()
    : rv_(kFirstResourceVersion), oldest_(kFirstResourceVersion), uidState_(std::random_device{}()) {}

std::string ClusterState::uidLocked() {
  // splitmix64: cheap, well spread, good enough for object uids.
  auto next = [this] {
    uint64_t z = (uidState_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  uint64_t a = next(), b = next();
  char buf[40];
  // Laid out as a version 4 UUID: the third group starts with 4, and 0x8000 over 14 random bits
  // makes the fourth start with 8, 9, a or b.
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", unsigned(a >> 32), unsigned((a >> 16) & 0xffff),
                unsigned(a & 0xfff), unsigned(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

void ClusterState::setRealistic(bool realistic) {
  std::lock_guard lock(mu_);
  realistic_ = realistic;
}

// Has to run after the record's fields and version are set, or lists and events would show the old
// ones.
void ClusterState::renderLocked(NodeRecord& n) const {
  n.itemJson = std::make_shared<const std::string>(renderNodeJson(n, false, realistic_));
}

// Reuses the cached list item where there is one; history and deleted records have none and are
// rendered in full.
std::string ClusterState::eventObjectLocked(const NodeRecord& n) const {
  if (n.itemJson) return withNodeTypeMeta(*n.itemJson);
  return renderNodeJson(n, true, realistic_);
}

void ClusterState::recordLocked(const char* type, const NodeRecord& node, std::optional<NodeRecord> prev) {
  // The history keeps records only: at thousands of large nodes and a long
  // heartbeat stream, keeping every rendering would cost gigabytes. Old
  // versions are rendered again when a list or watch asks for them.
  NodeChange change{node.rv, type, node, std::move(prev)};
  change.node.itemJson.reset();
  if (change.prev) change.prev->itemJson.reset();
  history_.push_back(std::move(change));
  while (history_.size() > kMaxHistory) {
    // The dropped change's own version becomes the oldest served: with 1001 dropped, the nodes at
    // 1001 can still be rebuilt by undoing 1002 and later, but those at 1000 cannot.
    oldest_ = history_.front().rv;
    history_.pop_front();
  }
  std::string line = watchEventLine(type, eventObjectLocked(node));
  for (const auto& q : watches_) {
    if (q->ended || q->overflowed) continue;
    if (q->lines.size() >= kMaxQueuedLines) {
      // The flag keeps later events out of the queue, so the reader learns of the overflow instead
      // of getting a stream with a gap.
      q->overflowed = true;
      q->lines.clear();
      continue;
    }
    q->lines.push_back(line);
  }
  cv_.notify_all();
}

// Adding a name that exists updates it in place: uid, creation time and index stay, while a node
// removed and added again has them set anew.
void ClusterState::addNode(const std::string& name, std::vector<Condition> conditions) {
  std::lock_guard lock(mu_);
  std::optional<NodeRecord> prev;
  auto it = nodes_.find(name);
  NodeRecord n;
  if (it != nodes_.end()) {
    prev = it->second;
    n = it->second;
  } else {
    n.name = name;
    n.uid = uidLocked();
    n.created = nowRfc3339();
    n.index = nextNodeIndex_++;
  }
  n.heartbeat = n.transition = nowRfc3339();
  n.conditions = std::move(conditions);
  n.rv = bumpLocked();
  renderLocked(n);
  nodes_[name] = n;
  // A moved-from optional still holds a value, so the type comes out right whichever argument is
  // evaluated first.
  recordLocked(prev ? "MODIFIED" : "ADDED", n, std::move(prev));
}

void ClusterState::setNodeConditions(const std::string& name, std::vector<Condition> conditions) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(name);
  if (it == nodes_.end()) return;
  NodeRecord prev = it->second;
  NodeRecord& n = it->second;
  n.heartbeat = nowRfc3339();
  // Type and status are compared position by position, before the move below empties the argument.
  // Checking the sizes first keeps the index in range.
  bool changed = conditions.size() != n.conditions.size();
  for (size_t i = 0; !changed && i < conditions.size(); ++i)
    changed = conditions[i].type != n.conditions[i].type || conditions[i].status != n.conditions[i].status;
  if (changed) n.transition = n.heartbeat;
  n.conditions = std::move(conditions);
  n.rv = bumpLocked();
  renderLocked(n);
  recordLocked("MODIFIED", n, std::move(prev));
}

void ClusterState::touchNode(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(name);
  if (it == nodes_.end()) return;
  NodeRecord prev = it->second;
  it->second.heartbeat = nowRfc3339();
  it->second.rv = bumpLocked();
  renderLocked(it->second);
  recordLocked("MODIFIED", it->second, std::move(prev));
}

void ClusterState::removeNode(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(name);
  if (it == nodes_.end()) return;
  NodeRecord gone = it->second;
  nodes_.erase(it);
  NodeRecord last = gone;
  last.rv = bumpLocked();  // a DELETED event carries the deletion's version
  // The cached text still shows the version before the deletion; clearing it forces a fresh
  // rendering for the event.
  last.itemJson.reset();
  recordLocked("DELETED", last, std::move(gone));
}

void ClusterState::addNamespace(const std::string& name) {
  std::lock_guard lock(mu_);
  // A repeated name keeps the first record and uses up no version.
  if (namespaces_.count(name)) return;
  NamespaceRecord ns{name, uidLocked(), nowRfc3339(), bumpLocked()};
  namespaces_[name] = ns;
}

void ClusterState::addPod(const std::string& ns, const std::string& name, const std::string& nodeName,
                          const std::string& created) {
  std::lock_guard lock(mu_);
  PodRecord p;
  p.ns = ns;
  p.name = name;
  p.nodeName = nodeName;
  p.created = created;
  p.uid = uidLocked();
  p.rv = bumpLocked();
  pods_[{ns, name}] = p;
}

std::optional<PodRecord> ClusterState::removePod(const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = pods_.find({ns, name});
  if (it == pods_.end()) return std::nullopt;
  PodRecord p = it->second;
  pods_.erase(it);
  p.rv = bumpLocked();
  return p;
}

std::optional<PodRecord> ClusterState::markPodTerminating(const std::string& ns, const std::string& name,
                                                          const std::string& deletionTimestamp) {
  std::lock_guard lock(mu_);
  auto it = pods_.find({ns, name});
  if (it == pods_.end()) return std::nullopt;
  if (it->second.deletionTimestamp.empty()) {
    it->second.deletionTimestamp = deletionTimestamp;
    it->second.rv = bumpLocked();
  }
  return it->second;
}

std::optional<NodeRecord> ClusterState::node(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(name);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::optional<NamespaceRecord> ClusterState::namespaceNamed(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = namespaces_.find(name);
  if (it == namespaces_.end()) return std::nullopt;
  return it->second;
}

std::optional<PodRecord> ClusterState::pod(const std::string& ns, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = pods_.find({ns, name});
  if (it == pods_.end()) return std::nullopt;
  return it->second;
}

std::vector<NamespaceRecord> ClusterState::namespaces() const {
  std::lock_guard lock(mu_);
  std::vector<NamespaceRecord> out;
  out.reserve(namespaces_.size());
  for (const auto& [_, ns] : namespaces_) out.push_back(ns);
  return out;
}

std::vector<PodRecord> ClusterState::podsIn(const std::string& ns) const {
  std::lock_guard lock(mu_);
  std::vector<PodRecord> out;
  // The map is ordered by namespace, then name, and no name sorts before the empty one, so this
  // starts at the namespace's first pod and stops at the next namespace.
  for (auto it = pods_.lower_bound({ns, ""}); it != pods_.end() && it->first.first == ns; ++it)
    out.push_back(it->second);
  return out;
}

int64_t ClusterState::resourceVersion() const {
  std::lock_guard lock(mu_);
  return rv_;
}

int64_t ClusterState::oldestResourceVersion() const {
  std::lock_guard lock(mu_);
  return oldest_;
}

std::string ClusterState::newUid() {
  std::lock_guard lock(mu_);
  return uidLocked();
}

void ClusterState::compact() {
  std::lock_guard lock(mu_);
  history_.clear();
  // A watch from exactly the present version still opens, with an empty backlog.
  oldest_ = rv_;
}

// Works backwards from the current nodes. If 1001 added a node and 1002 changed it, asking for
// 1001 restores the record from before 1002; asking for 1000 also undoes 1001, which has no
// earlier record, so the node is erased. A version beyond the current one undoes nothing.
bool ClusterState::nodesAt(int64_t rv, std::vector<NodeRecord>& out) const {
  std::lock_guard lock(mu_);
  if (rv < oldest_) return false;
  std::map<std::string, NodeRecord> at = nodes_;
  // Undo the changes made after rv, newest first.
  for (auto it = history_.rbegin(); it != history_.rend() && it->rv > rv; ++it) {
    if (it->prev)
      at[it->node.name] = *it->prev;
    else
      at.erase(it->node.name);
  }
  out.clear();
  out.reserve(at.size());
  for (auto& [_, n] : at) {
    if (!n.itemJson) renderLocked(n);
    out.push_back(std::move(n));
  }
  return true;
}

// Builds the backlog and registers the queue under one lock, so no change can fall between the two
// or show up in both.
std::shared_ptr<WatchQueue> ClusterState::openWatch(int64_t fromRv, std::vector<std::string>& backlog) {
  std::lock_guard lock(mu_);
  backlog.clear();
  if (fromRv >= 0 && fromRv < oldest_) return nullptr;
  if (fromRv < 0) {
    for (const auto& [_, n] : nodes_) backlog.push_back(watchEventLine("ADDED", eventObjectLocked(n)));
  } else {
    for (const auto& c : history_)
      if (c.rv > fromRv) backlog.push_back(watchEventLine(c.type, eventObjectLocked(c.node)));
  }
  auto q = std::make_shared<WatchQueue>();
  // After shutdown a watch still opens but is born ended, so its reader gets the backlog and then
  // the end.
  q->ended = shutdown_;
  watches_.insert(q);
  cv_.notify_all();  // wakes waitOpenWatches
  return q;
}

// No wake-up is needed: a lower open count satisfies no waiter, and waitWatchesClosed looks at the
// set, which still holds this queue.
void ClusterState::retireWatch(const std::shared_ptr<WatchQueue>& q) {
  std::lock_guard lock(mu_);
  q->retired = true;
}

void ClusterState::closeWatch(const std::shared_ptr<WatchQueue>& q) {
  std::lock_guard lock(mu_);
  watches_.erase(q);
  cv_.notify_all();
}

void ClusterState::reopen() {
  std::lock_guard lock(mu_);
  shutdown_ = false;
}

bool ClusterState::waitWatchesClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return watches_.empty(); });
}

// An end and the lines queued before it can arrive in one call, so the caller has to send the
// lines before acting on the flags.
void ClusterState::waitWatch(WatchQueue& q, std::chrono::steady_clock::time_point until,
                             std::vector<std::string>& lines, bool& ended, bool& overflowed) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return !q.lines.empty() || q.ended || q.overflowed; });
  lines.assign(std::make_move_iterator(q.lines.begin()), std::make_move_iterator(q.lines.end()));
  q.lines.clear();
  ended = q.ended;
  overflowed = q.overflowed;
}

size_t ClusterState::openWatches() const {
  std::lock_guard lock(mu_);
  return openWatchesLocked();
}

size_t ClusterState::openWatchesLocked() const {
  size_t n = 0;
  for (const auto& q : watches_) n += q->retired ? 0 : 1;
  return n;
}

bool ClusterState::waitOpenWatches(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return openWatchesLocked() >= n; });
}

// Ends only the watches open now; unlike after shutdown, one opened later runs normally.
void ClusterState::endWatches() {
  std::lock_guard lock(mu_);
  for (const auto& q : watches_) q->ended = true;
  cv_.notify_all();
}

void ClusterState::shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  for (const auto& q : watches_) q->ended = true;
  cv_.notify_all();
}

}  // namespace fake::detail

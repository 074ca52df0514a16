#include "kube/watch/node_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using Kind = NodeNotification::Kind;

NodeChange change(const std::string& name, const std::string& rv) {
  return {NodeChange::Kind::Change, {name, rv}};
}
NodeChange removal(const std::string& name, const std::string& rv) {
  return {NodeChange::Kind::Removal, {name, rv}};
}

// "a:1 b:2": what the cache holds, in name order.
std::string contents(const NodeCache& cache) {
  std::string out;
  cache.forEach([&](const NodeMeta& n) { out += (out.empty() ? "" : " ") + n.name + ":" + n.resourceVersion; });
  return out;
}

TEST(NodeCacheTest, ChangesBecomeNotificationsAgainstWhatIsCached) {
  struct Step {
    NodeChange in;
    Kind kind;
    std::string oldRv;  // the update's old node
    std::string curRv;
    std::string after;  // the cache's contents
  };
  // One cache through the whole table: each step depends on the ones before.
  const std::vector<Step> steps = {
      {change("a", "1"), Kind::Add, "", "1", "a:1"},
      {change("a", "2"), Kind::Update, "1", "2", "a:2"},
      {change("a", "2"), Kind::Update, "2", "2", "a:2"},  // identical: still an update
      {change("b", "3"), Kind::Add, "", "3", "a:2 b:3"},
      {removal("a", "4"), Kind::Delete, "", "4", "b:3"},
      {removal("x", "5"), Kind::Delete, "", "5", "b:3"},  // never cached
      {change("a", "6"), Kind::Add, "", "6", "a:6 b:3"},  // back after removal
  };
  NodeCache cache;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    NodeNotification n = cache.apply(s.in);
    EXPECT_EQ(n.kind, s.kind);
    EXPECT_EQ(n.cur.name, s.in.node.name);
    EXPECT_EQ(n.cur.resourceVersion, s.curRv);
    if (s.kind == Kind::Update) {
      EXPECT_EQ(n.old.name, s.in.node.name);
      EXPECT_EQ(n.old.resourceVersion, s.oldRv);
    }
    EXPECT_EQ(contents(cache), s.after);
  }
}

}  // namespace

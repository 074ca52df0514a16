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

TEST(NodeCacheTest, ChangesBecomeNotificationsAgainstWhatIsCached) {
  struct Step {
    NodeChange in;
    Kind kind;
    std::string oldRv;  // the update's old node
    std::string curRv;
    size_t sizeAfter;
  };
  // One cache through the whole table: each step depends on the ones before.
  const std::vector<Step> steps = {
      {change("a", "1"), Kind::Add, "", "1", 1},
      {change("a", "2"), Kind::Update, "1", "2", 1},
      {change("a", "2"), Kind::Update, "2", "2", 1},  // identical: still an update
      {change("b", "3"), Kind::Add, "", "3", 2},
      {removal("a", "4"), Kind::Delete, "", "4", 1},
      {removal("x", "5"), Kind::Delete, "", "5", 1},  // never cached
      {change("a", "6"), Kind::Add, "", "6", 2},      // back after removal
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
    EXPECT_EQ(cache.size(), s.sizeAfter);
  }
  EXPECT_EQ(cache.get("a")->resourceVersion, "6");
  EXPECT_EQ(cache.get("b")->resourceVersion, "3");
  EXPECT_FALSE(cache.get("x"));
}

}  // namespace

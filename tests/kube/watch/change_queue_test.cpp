/*
 * Checks how ChangeQueue gathers pending changes by node, hands out one node's batch per pop, and
 * turns a full list into changes and removals. The queue is built over a NodeCache; here the pop
 * callback applies each batch to that cache, so cached and pending state together tell which nodes
 * are known when a list arrives. Most tests run on one thread and pass the current time as the
 * deadline, so pop returns at once. The last one blocks pop on a second thread and checks what
 * wakes it.
 */
#include "kube/watch/change_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "testing/manual_clock.h"
#include "testing/wait_until.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using testing_support::ManualClock;
using testing_support::waitUntil;

using std::chrono::seconds;

NodeChange change(const std::string& name, const std::string& rv) {
  return {NodeChange::Kind::Change, {name, rv}};
}
NodeChange removal(const std::string& name, const std::string& rv) {
  return {NodeChange::Kind::Removal, {name, rv}};
}

// "a:+1 a:-2" for a change at rv 1 and a removal at rv 2 of node a.
std::string describe(const std::vector<NodeChange>& changes) {
  std::string out;
  for (const NodeChange& c : changes) {
    if (!out.empty()) out += ' ';
    out += c.node.name + (c.kind == NodeChange::Kind::Change ? ":+" : ":-") + c.node.resourceVersion;
  }
  return out;
}

// "a:1 b:2": what a cache holds, in name order.
std::string contents(const NodeCache& cache) {
  std::string out;
  cache.forEach([&](const NodeMeta& n) { out += (out.empty() ? "" : " ") + n.name + ":" + n.resourceVersion; });
  return out;
}

// The queue is built from the clock and the cache, so both must stay declared above it: members
// are initialised in declaration order and destroyed in reverse.
struct Fixture {
  ManualClock clock;
  NodeCache cache;
  ChangeQueue queue{clock, cache};

  // Pops (without waiting) until nothing is pending, applying to the cache.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      // Each pop yields one string, the whole batch of one node. The batch is applied inside the
      // callback, so the cache is up to date before the next pop.
      ChangeQueue::PopResult r = queue.pop(
          [&](std::vector<NodeChange>& changes) {
            out.push_back(describe(changes));
            for (const NodeChange& c : changes) cache.apply(c);
          },
          clock.now());
      if (!r.popped) return out;
    }
  }
};

TEST(ChangeQueueTest, NodesLeaveInOrderOfTheirOldestChangeWithAllTheirChanges) {
  Fixture f;
  f.queue.add(change("a", "1"));
  f.queue.add(change("b", "2"));
  f.queue.add(change("a", "3"));
  f.queue.add(removal("c", "4"));
  f.queue.add(change("b", "5"));

  std::vector<std::string> popped;
  // Takes both changes of a, although b's first one arrived between them. That empties a's entry,
  // so rv 6 opens a new one behind b and c.
  f.queue.pop([&](std::vector<NodeChange>& c) { popped.push_back(describe(c)); }, f.clock.now());
  // A node popped and changed again queues behind the others.
  f.queue.add(change("a", "6"));
  for (const std::string& s : f.drain()) popped.push_back(s);
  EXPECT_EQ(popped, (std::vector<std::string>{"a:+1 a:+3", "b:+2 b:+5", "c:-4", "a:+6"}));
}

TEST(ChangeQueueTest, ListChangesEveryListedNodeAndRemovesTheKnownOnesMissing) {
  struct Case {
    const char* name;
    std::vector<NodeMeta> cached;
    std::vector<NodeChange> pending;
    std::vector<NodeMeta> listed;
    std::vector<std::string> want;
  };
  // A removal carries the newest version known for the node: with b cached at 1 and pending at 2,
  // the list yields b:-2. Listed nodes come first in list order, then the removals, as in a:+2
  // c:+2 b:-1.
  const Case cases[] = {
      {"first list", {}, {}, {{"a", "1"}, {"b", "1"}}, {"a:+1", "b:+1"}},
      {"cached and listed, cached and gone",
       {{"a", "1"}, {"b", "1"}},
       {},
       {{"a", "2"}, {"c", "2"}},
       {"a:+2", "c:+2", "b:-1"}},
      {"pending but never cached, then gone", {}, {change("p", "1")}, {}, {"p:+1 p:-1"}},
      {"cached, changed while pending, then gone", {{"b", "1"}}, {change("b", "2")}, {},
       {"b:+2 b:-2"}},
      {"already being removed: no second removal", {{"d", "1"}}, {removal("d", "2")}, {},
       {"d:-2"}},
      {"pending and listed", {}, {change("a", "1")}, {{"a", "2"}}, {"a:+1 a:+2"}},
      {"empty list empties the cache", {{"a", "1"}, {"b", "1"}}, {}, {}, {"a:-1", "b:-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Goes straight to the cache, bypassing the queue, so these nodes are known but have nothing
    // pending.
    for (const NodeMeta& n : c.cached) f.cache.apply({NodeChange::Kind::Change, n});
    for (const NodeChange& p : c.pending) f.queue.add(p);
    f.queue.replace(c.listed);
    EXPECT_EQ(f.drain(), c.want);
    // Afterwards the cache is exactly the list (the cases list in name order).
    std::string listed;
    for (const NodeMeta& n : c.listed) listed += (listed.empty() ? "" : " ") + n.name + ":" + n.resourceVersion;
    EXPECT_EQ(contents(f.cache), listed);
  }
}

TEST(ChangeQueueTest, IdleNodesAreTheCachedOnesWithNothingPending) {
  Fixture f;
  for (const char* n : {"a", "b", "c"}) f.cache.apply(change(n, "1"));
  f.queue.add(change("b", "2"));
  f.queue.add(change("z", "2"));  // pending, not cached
  std::vector<std::string> idle;
  // Only a and c qualify: b is cached but has a change waiting, and z has never reached the cache.
  f.queue.forEachIdle([&](const NodeMeta& n) { idle.push_back(n.name); });
  EXPECT_EQ(idle, (std::vector<std::string>{"a", "c"}));
}

TEST(ChangeQueueTest, PopWakesForChangesListsDeadlinesAndClose) {
  auto noop = [](std::vector<NodeChange>&) {};
  // Real time, unlike the deadline case below, whose 30 seconds pass only when the manual clock is
  // advanced.
  const auto bound = seconds(20);

  {
    SCOPED_TRACE("a change");
    Fixture f;
    // Without a deadline only an event can end this pop. The add may land before or after the pop
    // starts waiting; the outcome must be the same either way.
    auto r = std::async(std::launch::async, [&] { return f.queue.pop(noop, std::nullopt); });
    f.queue.add(change("a", "1"));
    ASSERT_EQ(r.wait_for(bound), std::future_status::ready);
    EXPECT_TRUE(r.get().popped);
  }
  {
    SCOPED_TRACE("an empty list still reports the list");
    Fixture f;
    auto r = std::async(std::launch::async, [&] { return f.queue.pop(noop, std::nullopt); });
    f.queue.replace({});
    ASSERT_EQ(r.wait_for(bound), std::future_status::ready);
    ChangeQueue::PopResult got = r.get();
    EXPECT_TRUE(got.listed);
    EXPECT_FALSE(got.popped);
    // Reported once only.
    EXPECT_FALSE(f.queue.pop(noop, f.clock.now()).listed);
  }
  {
    SCOPED_TRACE("the deadline");
    Fixture f;
    Clock::TimePoint deadline = f.clock.now() + seconds(30);
    auto r = std::async(std::launch::async, [&] { return f.queue.pop(noop, deadline); });
    f.clock.advance(seconds(29));
    // Once it has seen the new time and waits again, it has let 29 s pass.
    ASSERT_TRUE(waitUntil([&] { return f.clock.parkedUntilLater(); }, seconds(20), std::chrono::milliseconds(1)));
    // The wait keeps its original absolute deadline after waking early. Restarting the 30 s from
    // the wake-up would show 59 s here.
    EXPECT_EQ(f.clock.deadlines(), std::vector<Clock::TimePoint>{deadline});
    EXPECT_EQ(r.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Lands exactly on the deadline, which already counts as expired.
    f.clock.advance(seconds(1));
    ASSERT_EQ(r.wait_for(bound), std::future_status::ready);
    ChangeQueue::PopResult got = r.get();
    EXPECT_FALSE(got.popped);
    EXPECT_FALSE(got.closed);
  }
  {
    SCOPED_TRACE("close");
    Fixture f;
    auto r = std::async(std::launch::async, [&] { return f.queue.pop(noop, std::nullopt); });
    f.queue.close();
    ASSERT_EQ(r.wait_for(bound), std::future_status::ready);
    EXPECT_TRUE(r.get().closed);
    f.queue.add(change("a", "1"));
    // Close outranks the change just added, and a pop with no deadline returns instead of
    // blocking.
    EXPECT_TRUE(f.queue.pop(noop, std::nullopt).closed);
  }
}

}  // namespace

#include "kube/watch/node_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/diag_capture.h"
#include "testing/handler_recorder.h"
#include "testing/manual_clock.h"
#include "testing/scripted_node_source.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using testing_support::DiagCapture;
using testing_support::ManualClock;
using testing_support::Recorder;
using testing_support::ScriptedNodeSource;
using testing_support::pumpClock;
using testing_support::pumpClockWhenParked;

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kNoResync = std::chrono::hours(1000);

using Calls = std::vector<std::string>;

NodeWatchTuning pinned(size_t bound = 1024) {
  NodeWatchTuning t;
  t.deliveryBound = bound;
  t.random = [] { return 0.5; };
  return t;
}

ApiError expired() {
  ApiError err;
  err.code = 410;
  err.reason = "Expired";
  err.message = "too old resource version";
  return err;
}

TEST(NodeWatchTest, FirstListAddsAndWatchEventsBecomeNotificationsInEachNodesOrder) {
  DiagCapture diag;
  ManualClock clock;
  ScriptedNodeSource source(clock);
  Recorder rec(clock);
  source.setNodes({{"a", "1"}, {"b", "1"}}, "10");
  NodeWatch watch(source, rec.handler(), kNoResync, clock, pinned());
  watch.start();

  ASSERT_TRUE(rec.waitForCount(2));
  EXPECT_EQ(rec.calls(), (Calls{"add a/1", "add b/1"}));

  source.event(WatchEventType::Modified, "a", "11");
  source.event(WatchEventType::Added, "c", "12");
  source.event(WatchEventType::Deleted, "b", "13");
  source.event(WatchEventType::Bookmark, "", "14");
  source.event(WatchEventType::Modified, "a", "15");
  source.event(WatchEventType::Modified, "a", "15");  // nothing differs: still an update
  ASSERT_TRUE(rec.waitForCount(7));
  EXPECT_EQ(rec.callsFor("a"), (Calls{"add a/1", "update a/1 a/11", "update a/11 a/15",
                                      "update a/15 a/15"}));
  EXPECT_EQ(rec.callsFor("b"), (Calls{"add b/1", "delete b/13"}));
  EXPECT_EQ(rec.callsFor("c"), (Calls{"add c/12"}));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(rec.count(), 7u);
}

TEST(NodeWatchTest, RelistUpdatesCachedNodesAddsNewOnesAndDeletesTheVanished) {
  DiagCapture diag;
  ManualClock clock;
  ScriptedNodeSource source(clock);
  Recorder rec(clock);
  source.setNodes({{"a", "1"}, {"b", "1"}}, "10");
  NodeWatch watch(source, rec.handler(), kNoResync, clock, pinned());
  watch.start();
  ASSERT_TRUE(rec.waitForCount(2));

  source.setNodes({{"a", "2"}, {"c", "2"}}, "20");
  source.errorEvent(expired());
  ASSERT_TRUE(pumpClock(clock, [&] { return source.listCount() >= 2; }, milliseconds(100)));
  ASSERT_TRUE(rec.waitForCount(5));
  EXPECT_EQ(rec.callsFor("a"), (Calls{"add a/1", "update a/1 a/2"}));
  EXPECT_EQ(rec.callsFor("b"), (Calls{"add b/1", "delete b/1"}));
  EXPECT_EQ(rec.callsFor("c"), (Calls{"add c/2"}));
}

TEST(NodeWatchTest, ResyncsEveryPeriodAfterTheLatestList) {
  DiagCapture diag;
  ManualClock clock;
  ScriptedNodeSource source(clock);
  Recorder rec(clock);
  source.setNodes({{"a", "1"}, {"b", "1"}}, "10");
  NodeWatch watch(source, rec.handler(), seconds(30), clock, pinned());
  watch.start();
  // Once the last node's add is delivered, the list has been applied.
  ASSERT_TRUE(rec.waitForCount(2));
  const Clock::TimePoint listed = clock.now();

  clock.advance(seconds(29));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(rec.count(), 2u);
  clock.advance(seconds(1));
  ASSERT_TRUE(rec.waitForCount(4));
  EXPECT_EQ(rec.calls(), (Calls{"add a/1", "add b/1", "update a/1 a/1", "update b/1 b/1"}));

  // A relist halfway to the next resync moves that resync to a period after it.
  clock.advance(seconds(15));
  source.errorEvent(expired());
  ASSERT_TRUE(pumpClock(clock, [&] { return source.listCount() >= 2; }, milliseconds(100)));
  const Clock::TimePoint relisted = source.listTimes()[1];
  ASSERT_TRUE(rec.waitForCount(6));  // the relist's updates
  clock.advance(relisted + seconds(29) - clock.now());
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(rec.count(), 6u);
  clock.advance(seconds(1));
  ASSERT_TRUE(rec.waitForCount(8));
  std::vector<Clock::TimePoint> t = rec.times();
  EXPECT_GE(t[2], listed + seconds(30));
  EXPECT_GE(t[6], relisted + seconds(30));
  EXPECT_GE(t[7], relisted + seconds(30));
  EXPECT_EQ(rec.calls()[6], "update a/1 a/1");
}

// The API server is never reached: no list succeeds, so nothing is ever
// delivered (no resync either), and the lists are retried at growing intervals.
TEST(NodeWatchTest, UnreachableServerRetriesWithGrowingDelaysAndNeverNotifies) {
  DiagCapture diag;
  ManualClock clock;
  ScriptedNodeSource source(clock);
  Recorder rec(clock);
  ApiError refused;
  refused.message = "dial tcp 127.0.0.1:1: connect: connection refused";
  refused.connectionRefused = true;
  source.setListError(refused);
  NodeWatch watch(source, rec.handler(), seconds(30), clock, pinned());
  watch.start();

  const auto step = milliseconds(100);
  ASSERT_TRUE(pumpClockWhenParked(clock, [&] { return source.listCount() >= 9; }, step, 4000));
  std::vector<Clock::TimePoint> at = source.listTimes();
  // Delay 0.8 s doubling to 30 s, plus half of it (the pinned jitter).
  const std::vector<milliseconds> want = {milliseconds(1200),  milliseconds(2400),
                                          milliseconds(4800),  milliseconds(9600),
                                          milliseconds(19200), milliseconds(38400),
                                          milliseconds(45000), milliseconds(45000)};
  for (size_t i = 0; i < want.size(); ++i) {
    Clock::Duration gap = at[i + 1] - at[i];
    EXPECT_GE(gap, want[i]) << i;
    EXPECT_LE(gap, want[i] + 3 * step) << i;
  }
  EXPECT_EQ(rec.count(), 0u);
  EXPECT_GE(diag.countContaining("E nodewatch: Failed to watch *v1.Node: failed to list *v1.Node: "
                                 "dial tcp 127.0.0.1:1: connect: connection refused"),
            9u);
}

// A handler far slower than the changes: the watch keeps applying them, the
// buffer holds at most its bound, the overflow is counted and reported, and
// what was kept still runs after the last change.
TEST(NodeWatchTest, FloodAgainstAStuckHandlerStaysBoundedAndKeepsApplyingChanges) {
  constexpr size_t kBound = 4;
  constexpr int kFlood = 50;
  DiagCapture diag;
  ManualClock clock;
  ScriptedNodeSource source(clock);
  Recorder rec(clock);
  std::promise<void> releasePromise;
  std::shared_future<void> release = releasePromise.get_future().share();
  std::promise<void> stuck;
  std::atomic<bool> first{true};
  rec.beforeEach([&] {
    if (!first.exchange(false)) return;
    stuck.set_value();
    release.wait_for(seconds(30));
  });
  source.setNodes({{"a", "1"}, {"n0", "1"}, {"n1", "1"}, {"n2", "1"}, {"n3", "1"}, {"n4", "1"}},
                  "10");
  NodeWatch watch(source, rec.handler(false), kNoResync, clock, pinned(kBound));
  watch.start();
  ASSERT_TRUE(source.waitFor([&] { return source.watchCount() >= 1; }));

  source.event(WatchEventType::Modified, "a", "2");  // the handler sticks on this one
  ASSERT_EQ(stuck.get_future().wait_for(seconds(20)), std::future_status::ready);
  for (int i = 0; i < kFlood; ++i)
    source.event(WatchEventType::Modified, "n" + std::to_string(i % 5), std::to_string(100 + i));

  // Every change of the flood gets applied while the handler is stuck: all
  // but the bound's worth show up as dropped in the reports.
  std::regex dropped("dropped ([0-9]+) notifications");
  auto reportedDrops = [&] {
    int sum = 0;
    for (const std::string& line : diag.lines()) {
      std::smatch m;
      if (std::regex_search(line, m, dropped)) sum += std::stoi(m[1]);
    }
    return sum;
  };
  ASSERT_TRUE(pumpClock(clock, [&] { return reportedDrops() >= kFlood - static_cast<int>(kBound); },
                        seconds(10), 300));
  EXPECT_EQ(reportedDrops(), kFlood - static_cast<int>(kBound));
  EXPECT_EQ(diag.countContaining("W nodewatch: handler is behind, delivery buffer full (4 notifications)"),
            diag.lines().size());

  releasePromise.set_value();
  ASSERT_TRUE(rec.waitForCount(1 + kBound));
  std::this_thread::sleep_for(milliseconds(30));
  Calls calls = rec.calls();
  ASSERT_EQ(calls.size(), 1 + kBound);
  EXPECT_EQ(calls[0], "update a/1 a/2");
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].rfind("update n", 0), 0u) << calls[i];
  // After the release: a later change is still acted on.
  source.event(WatchEventType::Modified, "a", "200");
  ASSERT_TRUE(rec.waitForCount(2 + kBound));
  EXPECT_EQ(rec.calls().back(), "update a/2 a/200");
}

TEST(NodeWatchDeathTest, FaultInTheHandlerIsReportedAndEndsTheProcessWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ManualClock clock;
        ScriptedNodeSource source(clock);
        source.setNodes({{"a", "1"}}, "10");
        source.event(WatchEventType::Modified, "a", "2");
        NodeHandler handler;
        handler.onUpdate = [](const NodeMeta&, const NodeMeta&) {
          throw std::runtime_error("pass failed");
        };
        NodeWatch watch(source, handler, kNoResync, clock, pinned());
        watch.start();
        std::this_thread::sleep_for(seconds(30));
        _exit(0);
      },
      testing::ExitedWithCode(2),
      "\\] Observed a panic: &std::runtime_error\\{what:\"pass failed\"\\} \\(pass failed\\)\n.+");
}

}  // namespace

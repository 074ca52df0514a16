#include "kube/watch/node_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/diag_capture.h"
#include "testing/handler_recorder.h"
#include "testing/manual_clock.h"
#include "testing/scripted_node_source.h"
#include "testing/wait_until.h"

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
using std::chrono::minutes;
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

// A watch over a scripted source, on the manual clock, whose handler records
// every call; the watch goes first when the test ends.
class NodeWatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    release();
    watch.reset();
  }

  void start(Clock::Duration resync = kNoResync, size_t bound = 1024, bool addAndDelete = true) {
    watch.emplace(source, rec.handler(addAndDelete), resync, clock, pinned(bound));
    watch->start();
  }

  // Keeps the handler inside its first call until release().
  void holdFirstCall() {
    rec.beforeEach([this] {
      if (!first_.exchange(false)) return;
      held_.set_value();
      released_.wait_for(seconds(30));
    });
  }
  bool waitHeld() { return heldFuture_.wait_for(seconds(20)) == std::future_status::ready; }
  void release() {
    if (!releasedOnce_.exchange(true)) release_.set_value();
  }

  // Waits until the processing thread, the watch's one thread on the clock
  // once it lists (the scripted watch waits on its own), has seen the time
  // and waits for a later one: every change queued so far is applied, and
  // whatever was due until now has happened.
  bool parked() {
    return testing_support::waitUntil([&] { return clock.parkedUntilLater(); }, seconds(20), milliseconds(1));
  }

  DiagCapture diag;
  ManualClock clock;
  ScriptedNodeSource source{clock};
  Recorder rec{clock};

 private:
  std::atomic<bool> first_{true}, releasedOnce_{false};
  std::promise<void> held_, release_;
  std::future<void> heldFuture_ = held_.get_future();
  std::shared_future<void> released_ = release_.get_future().share();

 protected:
  std::optional<NodeWatch> watch;
};

TEST_F(NodeWatchTest, FirstListAddsAndWatchEventsBecomeNotificationsInEachNodesOrder) {
  source.setNodes({{"a", "1"}, {"b", "1"}}, "10");
  start();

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
  // A change made after all of these comes next: nothing else came between.
  source.event(WatchEventType::Added, "z", "16");
  ASSERT_TRUE(rec.waitForCount(8));
  EXPECT_EQ(rec.calls().size(), 8u);
  EXPECT_EQ(rec.calls()[7], "add z/16");
}

TEST_F(NodeWatchTest, RelistUpdatesCachedNodesAddsNewOnesAndDeletesTheVanished) {
  source.setNodes({{"a", "1"}, {"b", "1"}}, "10");
  start();
  ASSERT_TRUE(rec.waitForCount(2));

  source.setNodes({{"a", "2"}, {"c", "2"}}, "20");
  source.errorEvent(expired());
  ASSERT_TRUE(pumpClock(clock, [&] { return source.listCount() >= 2; }, milliseconds(100)));
  ASSERT_TRUE(rec.waitForCount(5));
  EXPECT_EQ(rec.callsFor("a"), (Calls{"add a/1", "update a/1 a/2"}));
  EXPECT_EQ(rec.callsFor("b"), (Calls{"add b/1", "delete b/1"}));
  EXPECT_EQ(rec.callsFor("c"), (Calls{"add c/2"}));
}

// The processing thread's one deadline (parked()) is the next resync.
TEST_F(NodeWatchTest, ResyncsEveryPeriodAfterTheLatestList) {
  source.setNodes({{"a", "1"}, {"b", "1"}}, "10");
  start(seconds(30));
  // Once the last node's add is delivered, the list has been applied.
  ASSERT_TRUE(rec.waitForCount(2));
  const Clock::TimePoint listed = clock.now();

  clock.advance(seconds(29));
  ASSERT_TRUE(parked());
  EXPECT_EQ(clock.deadlines(), std::vector<Clock::TimePoint>{listed + seconds(30)});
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
  ASSERT_TRUE(parked());
  const std::vector<Clock::TimePoint> next = clock.deadlines();
  ASSERT_EQ(next.size(), 1u);
  // The relist is applied at most a step of pumpClock after the server answered it.
  EXPECT_GE(next[0], relisted + seconds(30));
  EXPECT_LE(next[0], relisted + seconds(30) + milliseconds(100));
  clock.advance(next[0] - seconds(1) - clock.now());
  ASSERT_TRUE(parked());
  EXPECT_EQ(clock.deadlines(), next);
  EXPECT_EQ(rec.count(), 6u);
  clock.advance(seconds(1));
  ASSERT_TRUE(rec.waitForCount(8));
  std::vector<Clock::TimePoint> t = rec.times();
  EXPECT_GE(t[2], listed + seconds(30));
  EXPECT_GE(t[6], next[0]);
  EXPECT_GE(t[7], next[0]);
  EXPECT_EQ(rec.calls()[6], "update a/1 a/1");
}

// The API server is never reached: no list succeeds, so nothing is ever
// delivered (no resync either), and the lists are retried at growing intervals.
TEST_F(NodeWatchTest, UnreachableServerRetriesWithGrowingDelaysAndNeverNotifies) {
  ApiError refused;
  refused.message = "dial tcp 127.0.0.1:1: connect: connection refused";
  refused.connectionRefused = true;
  source.setListError(refused);
  start(seconds(30));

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
  // Each failure's line follows its list.
  EXPECT_TRUE(diag.waitForContaining("E nodewatch: Failed to watch *v1.Node: failed to list *v1.Node: "
                                     "dial tcp 127.0.0.1:1: connect: connection refused",
                                     9));
}

// The sum of the counts in the lines about dropped notifications.
int reportedDrops(const DiagCapture& diag) {
  static const std::regex dropped("dropped ([0-9]+) (?:more )?notifications");
  int sum = 0;
  for (const std::string& line : diag.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, dropped)) sum += std::stoi(m[1]);
  }
  return sum;
}

const std::string kDropWarning = "W nodewatch: handler is behind, delivery buffer full (";
const std::string kDropSummary = "I nodewatch: delivery buffer full (";

// A handler far slower than the changes: the watch keeps applying them, the
// buffer holds at most its bound, the overflow is counted and reported, and
// what was kept still runs after the last change.
TEST_F(NodeWatchTest, FloodAgainstAStuckHandlerStaysBoundedAndKeepsApplyingChanges) {
  constexpr size_t kBound = 4;
  constexpr int kFlood = 50;
  holdFirstCall();
  source.setNodes({{"a", "1"}, {"n0", "1"}, {"n1", "1"}, {"n2", "1"}, {"n3", "1"}, {"n4", "1"}},
                  "10");
  start(kNoResync, kBound, false);
  ASSERT_TRUE(source.waitFor([&] { return source.watchCount() >= 1; }));

  source.event(WatchEventType::Modified, "a", "2");  // the handler sticks on this one
  ASSERT_TRUE(waitHeld());
  for (int i = 0; i < kFlood; ++i)
    source.event(WatchEventType::Modified, "n" + std::to_string(i % 5), std::to_string(100 + i));

  // Every change of the flood gets applied while the handler is stuck: all
  // but the bound's worth show up as dropped in the reports, one warning and
  // then the summaries.
  ASSERT_TRUE(pumpClock(clock, [&] { return reportedDrops(diag) >= kFlood - static_cast<int>(kBound); },
                        seconds(10), 300));
  EXPECT_EQ(reportedDrops(diag), kFlood - static_cast<int>(kBound));
  EXPECT_EQ(diag.countContaining(kDropWarning + "4 notifications)"), 1u);
  EXPECT_EQ(diag.countContaining(kDropSummary + "4 notifications)"), diag.lines().size() - 1);

  release();
  ASSERT_TRUE(rec.waitForCount(1 + kBound));
  // After the release: a later change is still acted on, right after what was kept.
  source.event(WatchEventType::Modified, "a", "200");
  ASSERT_TRUE(rec.waitForCount(2 + kBound));
  Calls calls = rec.calls();
  ASSERT_EQ(calls.size(), 2 + kBound);
  EXPECT_EQ(calls[0], "update a/1 a/2");
  for (size_t i = 1; i <= kBound; ++i) EXPECT_EQ(calls[i].rfind("update n", 0), 0u) << calls[i];
  EXPECT_EQ(calls.back(), "update a/2 a/200");
}

// A cluster larger than the buffer overflows it at every resync, by design
// and losing nothing: one warning says so, then a summary at most every ten
// minutes counts the drops since the line before.
TEST_F(NodeWatchTest, ResyncsThatOverflowEveryTimeWarnOnceThenSumUpEveryTenMinutes) {
  constexpr size_t kBound = 2;
  holdFirstCall();
  source.setNodes({{"n0", "1"}, {"n1", "1"}, {"n2", "1"}, {"n3", "1"}, {"n4", "1"}, {"n5", "1"}},
                  "10");
  start(seconds(30), kBound, false);  // adds need no call: the list fills nothing
  ASSERT_TRUE(source.waitFor([&] { return source.watchCount() >= 1; }));
  source.event(WatchEventType::Modified, "n0", "2");  // the handler sticks on this one
  ASSERT_TRUE(waitHeld());
  // The rest of the list applied too (n0 may leave the queue first, with its event).
  ASSERT_TRUE(parked());

  // The first resync: two of its six updates fill the buffer, four are dropped.
  clock.advance(seconds(30));
  ASSERT_TRUE(parked());
  EXPECT_EQ(diag.lines(),
            std::vector<std::string>{
                kDropWarning + "2 notifications): dropped 4 notifications; nothing is lost, as "
                               "every pass still queued starts after the dropped changes and reads "
                               "the whole cluster. Expected while a resync brings more nodes than "
                               "the buffer holds; later drops are summed up at most every 10m0s"});

  // Nineteen more resyncs, six dropped each, up to 9.5 minutes after the warning: no line.
  for (int i = 0; i < 19; ++i) {
    clock.advance(seconds(30));
    ASSERT_TRUE(parked());
  }
  EXPECT_EQ(diag.lines().size(), 1u);

  // The resync ten minutes after the warning brings the summary of 20 resyncs.
  clock.advance(seconds(30));
  ASSERT_TRUE(parked());
  ASSERT_EQ(diag.lines().size(), 2u);
  EXPECT_EQ(diag.lines()[1], kDropSummary + "2 notifications): dropped 120 more notifications in "
                                            "the last 10m0s; nothing is lost");

  // The next summary counts only what came after this one: one resync's six.
  clock.advance(minutes(10));
  ASSERT_TRUE(parked());
  ASSERT_EQ(diag.lines().size(), 3u);
  EXPECT_EQ(diag.lines()[2], kDropSummary + "2 notifications): dropped 6 more notifications in "
                                            "the last 10m0s; nothing is lost");
  EXPECT_EQ(rec.count(), 0u);  // still stuck in the first call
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

/*
 * Runs a Reflector on its own thread against a scripted node source and checks what it asks for,
 * what it logs and which changes it queues. Harness wires the source, queue, cache and clock
 * together; a test scripts answers, starts the thread, waits for a state and then compares the
 * recorded requests. Time normally comes from a manual clock, so a retry delay ends only when the
 * test pumps that clock. This lets the tests tell requests made at once from those made after a
 * delay.
 */
#include "kube/watch/reflector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/diag_capture.h"
#include "testing/manual_clock.h"
#include "testing/scripted_node_source.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using testing_support::DiagCapture;
using testing_support::ManualClock;
using testing_support::ScriptedNodeSource;
using testing_support::pumpClock;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Leaves connectionRefused at its default, so a test that needs a refused connection has to set
// that field itself.
ApiError status(int code, std::string reason, std::string message,
                std::vector<ApiError::Cause> causes = {}) {
  ApiError err;
  err.code = code;
  err.reason = std::move(reason);
  err.message = std::move(message);
  err.causes = std::move(causes);
  return err;
}

// An empty continueToken marks the last page; with any other token the reflector is expected to
// ask for the next page.
NodeListPage page(std::vector<NodeMeta> items, std::string rv, std::string continueToken = "") {
  return {std::move(items), std::move(rv), std::move(continueToken)};
}

// "rv=5 limit=500 continue=c1", leaving out what was not sent.
std::string describe(const NodeListOptions& o) {
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
  // The version is optional, so one sent as an empty string would still show as "rv=", while one
  // not sent leaves nothing. For the limit and the token, zero and empty count as not sent.
  if (o.resourceVersion) add("rv=" + *o.resourceVersion);
  if (o.limit != 0) add("limit=" + std::to_string(o.limit));
  if (!o.continueToken.empty()) add("continue=" + o.continueToken);
  return out;
}

// Keeps an entry for a request that sent nothing at all: it becomes "", which one of the paging
// cases below expects as its third query.
std::vector<std::string> describe(const std::vector<NodeListOptions>& all) {
  std::vector<std::string> out;
  for (const NodeListOptions& o : all) out.push_back(describe(o));
  return out;
}

// Everything one reflector needs, for one test. Members are built in declaration order, so the
// clock, source, cache and queue exist before the reflector that refers to them, and diag,
// declared first, outlives them all.
struct Harness {
  // With clockOverride the reflector and the queue run on that clock, while the source stays on
  // the manual one; pumping clock then has no effect on the reflector's delays. The override must
  // outlive the harness, which keeps only a reference.
  explicit Harness(UnitRandom random = [] { return 0.5; }, Clock* clockOverride = nullptr)
      : clk(clockOverride ? *clockOverride : static_cast<Clock&>(clock)),
        reflector(source, changeQueue, clk, std::move(random), "nodewatch") {}
  ~Harness() {
    // The stop has to come before the join, because run() goes on until it is told to end. This
    // also covers a test left early by a failed ASSERT: destroying a std::thread that is still
    // joinable would terminate the program. A harness that was never started has nothing to join.
    reflector.stop();
    if (thread.joinable()) thread.join();
  }
  void start() {
    // The first list may go out as soon as this thread runs, so answers meant for it are scripted
    // before start().
    thread = std::thread([this] { reflector.run(); });
  }
  // The reflector can go no further until the test acts: it waits out a
  // delay on the clock, or an open watch waits for its stream.
  bool idle() { return clock.parkedUntilLater() || source.waitingForStream(); }
  // Applies what is pending to the cache; one "name:rv,rv" entry per node popped.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      // Each pop hands over the pending changes of one node, and the loop ends with the first pop
      // that hands over nothing.
      ChangeQueue::PopResult r = changeQueue.pop(
          [&](std::vector<NodeChange>& changes) {
            std::string entry = changes.front().node.name + ":";
            for (const NodeChange& c : changes) {
              // A removal is written with a leading "-". Versions 1, 25 and 1 of node "a" give
              // "a:1,25,1," here, and the last comma is cut below.
              entry += (c.kind == NodeChange::Kind::Removal ? "-" : "") + c.node.resourceVersion + ",";
              // The queue was built on this same cache, so the changes taken from it are applied
              // there and not only recorded.
              cache.apply(c);
            }
            entry.pop_back();
            out.push_back(entry);
          },
          clk.now());
      if (!r.popped) return out;
    }
  }

  DiagCapture diag;
  ManualClock clock;
  // The clock in use: the member above or the override. It is declared after clock, so it binds to
  // an object that is already built.
  Clock& clk;
  ScriptedNodeSource source{clock};
  NodeCache cache;
  ChangeQueue changeQueue{clk, cache};
  Reflector reflector;
  std::thread thread;
};

TEST(ReflectorTest, ListsPageAndPickTheirResourceVersion) {
  using Answer = ScriptedNodeSource::ListAnswer;
  // An answer with an empty page and an error; the time the list takes keeps its default.
  auto fail = [](ApiError err) { return Answer{{}, std::move(err)}; };
  const ApiError watchFails = status(500, "InternalError", "watch broke");

  struct Case {
    const char* name;
    std::vector<Answer> answers;  // then: one page of node "z" at rv 100
    // Each one makes a watch request fail, which leads to another list after a delay.
    std::vector<ApiError> watchFailures;
    std::vector<std::string> want;  // the lists' queries
    // The lists up to the first pause. Those of want beyond this number may come only once the
    // clock is pumped.
    size_t atOnce;                  // how many of them come without the clock moving
    // Failed watch requests are recorded as well: where the first watch fails after a list at 5,
    // this is 5, although a later watch starts from a newer version.
    std::string firstWatchRv;
    std::vector<std::string> applied;  // checked when not empty
  };
  // Scripted answers are used up in order, and after them lists return the nodes given to
  // setNodes. In the "other timeout" case the first list fails, the second finds "z" at version
  // 100, and so the first watch starts from 100.
  const Case cases[] = {
      {"first list from 0, pages joined, the first page's version",
       {{page({{"a", "1"}}, "5", "c1")}, {page({{"b", "2"}}, "6", "c2")}, {page({{"c", "3"}}, "7")}},
       {},
       {"rv=0 limit=500", "limit=500 continue=c1", "limit=500 continue=c2"},
       3,
       "5",
       {"a:1", "b:2", "c:3"}},
      {"expired continue token: one whole list at the first page's version",
       {{page({{"a", "1"}}, "5", "c1")},
        fail(status(410, "Expired", "continue expired")),
        {page({{"a", "1"}, {"b", "2"}}, "7")}},
       {},
       {"rv=0 limit=500", "limit=500 continue=c1", "rv=0"},
       3,
       "7",
       {"a:1", "b:2"}},
      {"Expired list: again at once without a version",
       {fail(status(410, "Expired", "too old")), {page({{"a", "1"}}, "9")}},
       {},
       {"rv=0 limit=500", "limit=500"},
       2,
       "9",
       {"a:1"}},
      {"Gone list", {fail(status(410, "Gone", "gone")), {page({}, "9")}}, {},
       {"rv=0 limit=500", "limit=500"}, 2, "9", {}},
      {"version too large",
       {fail(status(504, "Timeout", "x", {{"ResourceVersionTooLarge", "y"}})), {page({}, "9")}},
       {},
       {"rv=0 limit=500", "limit=500"},
       2,
       "9",
       {}},
      {"timeout saying the version is too large",
       {fail(status(504, "Timeout", "x", {{"", "Too large resource version"}})), {page({}, "9")}},
       {},
       {"rv=0 limit=500", "limit=500"},
       2,
       "9",
       {}},
      {"other timeout: an ordinary failure, retried later from 0",
       {fail(status(504, "Timeout", "x", {{"", "something else"}}))},
       {},
       {"rv=0 limit=500", "rv=0 limit=500"},
       1,
       "100",
       {}},
      {"after a one-page first list, a relist at the last version is whole",
       {{page({{"a", "1"}}, "5")}},
       {watchFails},
       {"rv=0 limit=500", "rv=5"},
       1,
       "5",
       {}},
      {"after a paged first list, relists stay paged",
       {{page({{"a", "1"}}, "5", "c1")}, {page({{"b", "2"}}, "6")}},
       {watchFails},
       {"rv=0 limit=500", "limit=500 continue=c1", "rv=5 limit=500"},
       2,
       "5",
       {}},
      {"an unavailable version keeps the paging choice until a list succeeds",
       {{page({{"a", "1"}}, "5")}, fail(status(410, "Gone", "gone")), {page({{"a", "2"}}, "50")}},
       {watchFails, watchFails},
       {"rv=0 limit=500", "rv=5", "", "rv=50"},
       1,
       "5",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const Answer& a : c.answers) h.source.scriptList(a);
    // Each failure forces one more round. With two of them in the last case: the list gives 5, the
    // watch fails, the relist at 5 is Gone, the list without a version gives 50, the watch fails
    // again, and the next list asks for 50, still without a limit.
    for (const ApiError& e : c.watchFailures) h.source.scriptWatchFailure(e);
    h.source.setNodes({{"z", "100"}}, "100");
    h.start();

    // A case whose list fails outright opens no watch before the clock moves, so the failure line
    // is the other sign that the first round is over.
    ASSERT_TRUE(h.source.waitFor([&] {
      return h.source.watchCount() > 0 || h.diag.countContaining("Failed to watch") > 0;
    }));
    // Without this wait, a further list made at once could come after the comparison below and go
    // unnoticed.
    ASSERT_TRUE(h.source.waitFor([&] { return h.idle(); }));
    EXPECT_EQ(describe(h.source.lists()),
              std::vector<std::string>(c.want.begin(), c.want.begin() + c.atOnce));
    if (!c.applied.empty()) {
      // The reflector is idle here, so the queue holds just what the first lists brought.
      EXPECT_EQ(h.drain(), c.applied);
    }

    // The clock moves only from here on, so these lists are the ones that had to wait for a delay.
    ASSERT_TRUE(pumpClock(h.clock, [&] { return h.source.listCount() >= c.want.size(); },
                          milliseconds(200)));
    std::vector<std::string> got = describe(h.source.lists());
    // More lists than expected may have come by now; only the first ones are compared.
    got.resize(c.want.size());
    EXPECT_EQ(got, c.want);
    // The last expected list may have been counted before the watch that follows it was opened.
    ASSERT_TRUE(h.source.waitFor([&] { return h.source.watchCount() > 0; }));
    EXPECT_EQ(h.source.watches().front().resourceVersion, c.firstWatchRv);
  }
}

// Follows five watches in a row. The list gives version 10, a bookmark moves it to 20 and a change
// to 25; the quiet third watch leaves it at 25 for the fourth. The fourth then ends with no event
// and no time passed, and that one leads to a relist.
TEST(ReflectorTest, EachWatchGoesOnFromTheLastVersionSeenAndOnlyAShortOneRelists) {
  Harness h;
  h.source.setNodes({{"a", "1"}}, "10");
  h.start();
  auto watchRvs = [&] {
    std::vector<std::string> out;
    for (const NodeWatchOptions& w : h.source.watches()) out.push_back(w.resourceVersion);
    return out;
  };

  h.source.event(WatchEventType::Bookmark, "", "20");
  h.source.endWatch();  // it delivered an event: fine however short
  h.source.event(WatchEventType::Modified, "a", "25");
  h.source.endWatch();
  // Exactly one second is enough: only a watch that lasted less than that and brought nothing
  // counts as a failure.
  h.source.advanceDuringWatch(seconds(1));
  h.source.endWatch();  // no event, but it lasted a second
  ASSERT_TRUE(h.source.waitFor([&] { return h.source.watchCount() >= 4; }));
  EXPECT_EQ(watchRvs(), (std::vector<std::string>{"10", "20", "25", "25"}));
  EXPECT_EQ(h.source.listCount(), 1u);
  EXPECT_EQ(h.diag.lines(), std::vector<std::string>{});

  h.source.endWatch();  // no event, no time: a failure
  ASSERT_TRUE(h.diag.waitForContaining("very short watch"));
  EXPECT_EQ(h.diag.lines(),
            (std::vector<std::string>{
                "W nodewatch: watch of *v1.Node ended with: very short watch: nodewatch: "
                "Unexpected watch close - watch lasted less than a second and no items received"}));
  ASSERT_TRUE(h.source.waitFor([&] { return h.clock.parkedUntilLater(); }));
  EXPECT_EQ(h.source.listCount(), 1u);  // not before the backoff delay
  ASSERT_TRUE(pumpClock(h.clock, [&] { return h.source.listCount() >= 2; }, milliseconds(100)));
  // The relist starts from the last version seen, not from 0, and has no limit because the first
  // list fitted on one page.
  EXPECT_EQ(describe(h.source.lists()[1]), "rv=25");
  // The list queued 1, the event 25, and the relist brings the node at 1 again. The bookmark moved
  // the version but queued no change.
  EXPECT_EQ(h.drain(), (std::vector<std::string>{"a:1,25,1"}));
}

TEST(ReflectorTest, WatchTimeoutsAreDrawnFromFiveToTenMinutes) {
  for (auto [r, want] : {std::pair{0.0, 300}, {0.5, 450}, {0.999999, 599}}) {
    // The init-capture is needed because C++17 does not let a lambda capture a structured binding
    // by its plain name.
    Harness h([r = r] { return r; });
    h.source.setNodes({}, "1");
    h.start();
    // An event makes the first watch end normally, so the second opens without a delay and its
    // timeout can be checked too.
    h.source.event(WatchEventType::Bookmark, "", "2");
    h.source.endWatch();
    ASSERT_TRUE(h.source.waitFor([&] { return h.source.watchCount() >= 2; }));
    for (const NodeWatchOptions& w : h.source.watches()) EXPECT_EQ(w.timeoutSeconds, want) << r;
  }
}

TEST(ReflectorTest, FailuresAreReportedAndDecideWhatComesNext) {
  ApiError refused;
  refused.message = "dial tcp 127.0.0.1:6443: connect: connection refused";
  // This flag, rather than the message, is what sets the error apart from those built by status().
  refused.connectionRefused = true;
  // What must follow the delay: a new list, or another watch with no list in between.
  enum class Next { List, Watch };
  struct Case {
    const char* name;
    std::function<void(ScriptedNodeSource&)> setup;
    // The whole log of the first round; a second line would fail the case.
    std::string line;
    Next next;
  };
  // A request that fails is logged as an error ("E"), while a watch that opened and then broke off
  // is a warning ("W").
  const Case cases[] = {
      {"failed list", [](ScriptedNodeSource& s) { s.setListError(status(500, "", "boom")); },
       "E nodewatch: Failed to watch *v1.Node: failed to list *v1.Node: boom", Next::List},
      {"failed watch request",
       [](ScriptedNodeSource& s) { s.scriptWatchFailure(status(403, "Forbidden", "nodes is forbidden")); },
       "E nodewatch: Failed to watch *v1.Node: nodes is forbidden", Next::List},
      {"refused watch: watched again later, no list",
       [&](ScriptedNodeSource& s) { s.scriptWatchFailure(refused); },
       "E nodewatch: Failed to watch *v1.Node: " + refused.message, Next::Watch},
      {"ERROR event",
       [](ScriptedNodeSource& s) {
         s.errorEvent(status(410, "Expired", "too old resource version: 5 (9)"));
       },
       "W nodewatch: watch of *v1.Node ended with: too old resource version: 5 (9)", Next::List},
      {"stream broken after an event",
       [](ScriptedNodeSource& s) {
         // A delivered event does not excuse a broken stream. A clean end after an event goes
         // straight on to the next watch, but here a list has to follow.
         s.event(WatchEventType::Modified, "a", "6");
         s.breakWatch(status(0, "", "unexpected EOF"));
       },
       "W nodewatch: watch of *v1.Node ended with: unexpected EOF", Next::List},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.source.setNodes({{"a", "1"}}, "5");
    c.setup(h.source);
    h.start();
    ASSERT_TRUE(h.diag.waitForContaining(c.line));
    EXPECT_EQ(h.diag.lines(), std::vector<std::string>{c.line});
    ASSERT_TRUE(h.source.waitFor([&] { return h.clock.parkedUntilLater(); }));
    // Taken while the reflector waits out its delay, so any rise after this is due to the clock
    // being pumped.
    size_t lists = h.source.listCount(), watches = h.source.watchCount();
    EXPECT_LE(lists, 1u);  // nothing more until the delay has passed
    EXPECT_LE(watches, 1u);
    if (c.next == Next::List) {
      ASSERT_TRUE(pumpClock(h.clock, [&] { return h.source.listCount() > lists; }, milliseconds(100)));
    } else {
      ASSERT_TRUE(pumpClock(h.clock, [&] { return h.source.watchCount() > watches; }, milliseconds(100)));
      // The one list is the one made at the start: a refused connection does not make the
      // reflector give up its version.
      EXPECT_EQ(h.source.listCount(), 1u);
    }
  }
}

// A clock whose waits end at once, their deadline reached: the reflector
// then retries as fast as it can.
class JumpingClock final : public Clock {
 public:
  TimePoint now() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  WallTime wallNow() override { return std::chrono::system_clock::now(); }
  void sleepFor(Duration d) override {
    // mu_ guards now_ here and in the other methods, so any thread may use the clock.
    std::lock_guard<std::mutex> g(mu_);
    now_ += d;
  }
  // Returns at once without touching the condition variable or releasing the caller's lock. The
  // maximum keeps time from running backwards when the deadline has already passed.
  void waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline) override {
    std::lock_guard<std::mutex> g(mu_);
    now_ = std::max(now_, deadline);
  }

 private:
  std::mutex mu_;
  TimePoint now_{std::chrono::hours(1)};
};

TEST(ReflectorTest, FailureLinesAreAtLeastAMillisecondApart) {
  // Declared before the harness, which refers to it, so it is destroyed after the reflector has
  // stopped.
  JumpingClock clock;
  Harness h([] { return 0.0; }, &clock);
  // Unlike a scripted answer, this error stays in force for list after list, which gives the
  // repeated failures the test needs.
  h.source.setListError(status(500, "", "down"));
  h.start();
  ASSERT_TRUE(h.diag.waitForContaining("Failed to watch", 6));
  // Ends the retries, which otherwise go on without any real pause between them.
  h.reflector.stop();

  std::vector<long long> micros;  // time of day of each line
  for (const std::string& line : h.diag.rawLines()) {
    int hh, mm, ss, us;
    // The time of day starts at the seventh character. The fraction is read as a whole number of
    // microseconds, which holds only if it has six digits: 00:00:01.000250 gives 1000250.
    ASSERT_EQ(sscanf(line.c_str() + 6, "%d:%d:%d.%d", &hh, &mm, &ss, &us), 4) << line;
    micros.push_back(((hh * 60LL + mm) * 60 + ss) * 1000000 + us);
  }
  for (size_t i = 1; i < micros.size(); ++i) {
    long long gap = micros[i] - micros[i - 1];
    // From 23:59:59.999500 to 00:00:00.000600 the difference is -86399998900, and adding a day
    // gives the true 1100 microseconds.
    if (gap < 0) gap += 86400LL * 1000000;  // past midnight
    EXPECT_GE(gap, 1000) << i;
  }
}

// Tries both sides of the limit: 10000 ms leaves a trace and 9999 ms leaves none.
TEST(ReflectorTest, ListsOfTenSecondsOrMoreLeaveATrace) {
  for (auto [takes, traced] : {std::pair{milliseconds(10000), true}, {milliseconds(9999), false}}) {
    SCOPED_TRACE(takes.count());
    Harness h;
    // The start is the injected clock's calendar time, less the list's time.
    const std::time_t startedAt = 1700000000;
    h.clock.setWallNow(std::chrono::system_clock::from_time_t(startedAt));
    h.source.scriptList({page({{"a", "1"}}, "3"), {}, takes});
    h.start();
    // The watch follows the list, so by now the list is over and an empty log is not merely an
    // early one.
    ASSERT_TRUE(h.source.waitFor([&] { return h.source.watchCount() > 0; }));
    std::vector<std::string> lines = h.diag.lines();
    if (!traced) {
      EXPECT_EQ(lines, std::vector<std::string>{});
      continue;
    }
    ASSERT_GE(lines.size(), 3u);
    // Takes the shared start of the lines up to and including "]: ". If that were missing, npos +
    // 3 would wrap round to 2, and the check on the next line would fail.
    std::string id = lines.front().substr(0, lines.front().find("]: ") + 3);
    EXPECT_EQ(id.rfind("I Trace[", 0), 0u) << id;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    for (const std::string& line : lines) EXPECT_EQ(line.rfind(id, 0), 0u) << line;
    // The expected start is in local time with its offset, so the test holds in whatever zone it
    // runs.
    struct tm tm {};
    localtime_r(&startedAt, &tm);
    char started[64];
    std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S %z", &tm);
    EXPECT_NE(lines.front().find(std::string("\"Node list\" name:nodewatch (started: ") + started + ")"),
              std::string::npos)
        << lines.front();
    EXPECT_NE(lines.front().find("(total time: 10000ms)"), std::string::npos);
    EXPECT_EQ(lines[1], id + "---\"Objects listed\" items:1 error:<nil> 10000ms");
    EXPECT_EQ(lines.back(), id + "[10000ms] END");
  }
}

}  // namespace

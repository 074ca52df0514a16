/*
 * Checks the step function behind the node list and watch with plain values: outcomes and
 * durations are handed in as data, so no server, thread or clock takes part. A state and the
 * outcome of its request go into nextReflectorStep; the next state, the request that follows from
 * it, a flag to store the list and an optional failure report come out. Small builders make the
 * states and outcomes, and the describe overloads turn states and requests into short texts for
 * comparison and failure messages. The very first step has a test of its own, and the other
 * transitions are rows of one table, each with its own starting state.
 */
#include "kube/watch/reflector_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Stage = Listing::Stage;
using Kind = ReflectorReport::Kind;

// The causes matter only to the rows about a version that is too large, where a cause's reason or
// message decides between an immediate retry and a failure.
ApiError status(int code, std::string reason, std::string message,
                std::vector<ApiError::Cause> causes = {}) {
  ApiError err;
  err.code = code;
  err.reason = std::move(reason);
  err.message = std::move(message);
  err.causes = std::move(causes);
  return err;
}

const char* name(FirstList f) {
  switch (f) {
    case FirstList::NotYet: return "not-yet";
    case FirstList::Paged: return "paged";
    case FirstList::Whole: return "whole";
  }
  // Reached only by a value outside the enumerators. Without a default label in the switch, a
  // compiler can still warn when a new enumerator is not handled.
  return "?";
}

std::string describe(const Listing& l) {
  std::string out = "listing rv=" + l.resourceVersion.value_or("<none>") +
                    (l.paged ? " paged" : " unpaged") + " first=" + name(l.firstList);
  switch (l.stage) {
    case Stage::FirstPage: break;
    // The token is printed in this stage only, so a token left over in another stage would not
    // show in the text.
    case Stage::NextPage: out += " next-page continue=" + l.continueToken; break;
    case Stage::Whole: out += " whole"; break;
  }
  if (!l.listVersion.empty()) out += " list-rv=" + l.listVersion;
  return out;
}
std::string describe(const Watching& w) {
  return "watching rv=" + w.resourceVersion + " first=" + name(w.firstList);
}
// Prints the delay and then the state that follows it, which is either a Listing or a Watching.
// The overloads for both must stay above this one: the call inside the generic lambda finds only
// functions of this unnamed namespace that are declared before it.
std::string describe(const BackingOff& b) {
  return std::string("backing off ") + (b.delay == Delay::Cycle ? "cycle" : "refused") + ", then " +
         std::visit([](const auto& then) { return describe(then); }, b.then);
}
// Must come after the overloads for all three alternatives, for the same lookup reason as in the
// BackingOff overload.
std::string describe(const ReflectorState& s) {
  return std::visit([](const auto& alt) { return describe(alt); }, s);
}

// "list rv=5 limit=500 continue=c1", leaving out what is not sent;
// "watch rv=5"; "wait cycle".
std::string describe(const ReflectorRequest& r) {
  if (const auto* page = std::get_if<ListPageRequest>(&r)) {
    const NodeListOptions& o = page->options;
    std::string out = "list";
    // Presence decides here, not the value: "0" is printed as rv=0, while an empty optional leaves
    // the version out. The limit works the other way, with 0 standing for an unpaged list.
    if (o.resourceVersion) out += " rv=" + *o.resourceVersion;
    if (o.limit != 0) out += " limit=" + std::to_string(o.limit);
    if (!o.continueToken.empty()) out += " continue=" + o.continueToken;
    return out;
  }
  if (const auto* w = std::get_if<WatchRequest>(&r)) return "watch rv=" + w->resourceVersion;
  // The last alternative is taken with std::get, which throws if the request holds anything else,
  // so a new kind of request cannot pass as a wait.
  return std::get<WaitRequest>(r).delay == Delay::Cycle ? "wait cycle" : "wait refused";
}

// Stage, token and list version keep their defaults; nextPage and whole fill them in on top of
// this.
Listing listing(std::optional<std::string> rv, bool paged, FirstList first) {
  return {.resourceVersion = std::move(rv), .paged = paged, .firstList = first};
}
// Takes the listing by value, so shared constants such as fromZero stay as they are. The listing's
// own resourceVersion, the one asked for, is kept beside listVersion, the one the first page
// answered with.
Listing nextPage(Listing l, std::string token, std::string listVersion) {
  l.stage = Stage::NextPage;
  l.continueToken = std::move(token);
  l.listVersion = std::move(listVersion);
  return l;
}
// Leaves the continue token as it was. A row that starts from a paged listing and expects the
// token to be dropped has to clear it itself, as nextPage(fromZero, "", "5") does.
Listing whole(Listing l, std::string listVersion) {
  l.stage = Stage::Whole;
  l.listVersion = std::move(listVersion);
  return l;
}

// An empty token means that no page follows, so page("5") is the answer that completes a list.
ListPageOutcome page(std::string rv, std::string token = "") { return {std::move(rv), std::move(token), {}}; }
ListPageOutcome failed(ApiError err) { return {"", "", std::move(err)}; }
// The third field, the error event, stays empty here; a test that needs one sets it afterwards.
// The err argument is for a failed request or a broken stream instead.
WatchOutcome watchEnded(size_t events, std::optional<std::string> last, Clock::Duration lasted,
                        ApiError err = {}) {
  return {events, std::move(last), std::nullopt, std::move(err), lasted};
}

TEST(ReflectorStateTest, TheFirstStepIsAPagedListFromZero) {
  ReflectorStep step = firstReflectorStep();
  EXPECT_EQ(describe(step.state), describe(listing("0", true, FirstList::NotYet)));
  // The text comparison above gives a readable failure; this one compares the states themselves,
  // including what the text may leave out.
  EXPECT_TRUE(step.state == ReflectorState(listing("0", true, FirstList::NotYet)));
  EXPECT_EQ(describe(step.request), "list rv=0 limit=500");
  EXPECT_FALSE(step.storeList);
  EXPECT_FALSE(step.report);
}

TEST(ReflectorStateTest, EachOutcomeLeadsToItsStateAndRequest) {
  const Listing fromZero = listing("0", true, FirstList::NotYet);
  // The first list came whole, so lists from this state carry no limit: "list rv=5". Its paged
  // twin below differs in both the paging flag and the remembered first list.
  const Listing atFiveWhole = listing("5", false, FirstList::Whole);
  const Listing atFivePaged = listing("5", true, FirstList::Paged);
  const Watching watchingPaged{"10", FirstList::Paged};
  const Watching watchingWhole{"10", FirstList::Whole};

  // Carries neither a status nor a message, so the "connection refused" expected in the report has
  // to come from the flag alone.
  const ApiError refused = [] {
    ApiError err;
    err.connectionRefused = true;
    return err;
  }();
  // Three events arrived, the last at version 12, within 5 ms. The relist is expected at 12 rather
  // than at the 10 the watch began with, and the error counts although events came.
  WatchOutcome errorEvent = watchEnded(3, "12", milliseconds(5));
  errorEvent.errorEvent = status(410, "Expired", "too old resource version: 5 (9)");

  struct Case {
    const char* name;
    ReflectorState from;
    ReflectorOutcome outcome;
    ReflectorState want;
    std::string request;
    // True just in the rows where a page completes a list and the state turns to Watching. An
    // unfinished page or a failure stores nothing.
    bool store = false;
    // Filled in exactly where the wanted state is BackingOff. A refused version or an expired
    // token that is retried at once goes unreported.
    std::optional<ReflectorReport> report = std::nullopt;
  };
  // The first rows trace one paged list: page("5", "c1") leads to a request with c1, page("6",
  // "c2") to one with c2, and page("7") ends it with a watch from 5, since later pages do not move
  // the version. On a later page the reason decides: Expired leads to one unpaged list at the
  // version first asked for, Gone to a fresh list without a version. A watch that fails relists
  // unpaged only if the first list came whole and the version is not "0".
  const Case cases[] = {
      // Pages.
      {"a single first page: watch from its version; the first list came whole",
       fromZero, page("5"), Watching{"5", FirstList::Whole}, "watch rv=5", true},
      {"a continue token: the next page, without a version",
       fromZero, page("5", "c1"), nextPage(fromZero, "c1", "5"), "list limit=500 continue=c1"},
      {"another token: the list keeps the first page's version",
       nextPage(fromZero, "c1", "5"), page("6", "c2"), nextPage(fromZero, "c2", "5"),
       "list limit=500 continue=c2"},
      {"the last page: watch from the first page's version; the first list came paged",
       nextPage(fromZero, "c2", "5"), page("7"), Watching{"5", FirstList::Paged}, "watch rv=5", true},
      {"a later list keeps what the first one taught",
       nextPage(atFiveWhole, "c1", "8"), page("9"), Watching{"8", FirstList::Whole}, "watch rv=8", true},
      {"expired continue token: one whole list at the first page's version",
       nextPage(fromZero, "c1", "5"), failed(status(410, "Expired", "continue expired")),
       whole(nextPage(fromZero, "", "5"), "5"), "list rv=0"},
      {"expired token during a list without a version: whole, still without one",
       nextPage(listing(std::nullopt, true, FirstList::Paged), "c1", "5"),
       failed(status(410, "Expired", "x")),
       whole(listing(std::nullopt, true, FirstList::Paged), "5"), "list"},
      {"the whole list's version is the list's, even with a token",
       whole(fromZero, "5"), page("7", "ignored"), Watching{"7", FirstList::Paged}, "watch rv=7", true},

      // The version is refused: again at once without it, keeping the paging choice.
      {"Expired list", fromZero, failed(status(410, "Expired", "too old")),
       listing(std::nullopt, true, FirstList::NotYet), "list limit=500"},
      {"Gone list", fromZero, failed(status(410, "Gone", "gone")),
       listing(std::nullopt, true, FirstList::NotYet), "list limit=500"},
      {"version too large", fromZero,
       failed(status(504, "Timeout", "x", {{"ResourceVersionTooLarge", "y"}})),
       listing(std::nullopt, true, FirstList::NotYet), "list limit=500"},
      {"timeout saying the version is too large", fromZero,
       failed(status(504, "Timeout", "x", {{"", "Too large resource version"}})),
       listing(std::nullopt, true, FirstList::NotYet), "list limit=500"},
      {"an unpaged list refused: the retry is unpaged too", atFiveWhole,
       failed(status(410, "Gone", "gone")), listing(std::nullopt, false, FirstList::Whole), "list"},
      {"a later page refused: the list starts over without a version",
       nextPage(atFivePaged, "c1", "5"), failed(status(410, "Gone", "gone")),
       listing(std::nullopt, true, FirstList::Paged), "list limit=500"},
      {"the whole list refused: the list starts over without a version", whole(atFivePaged, "5"),
       failed(status(410, "Expired", "too old")), listing(std::nullopt, true, FirstList::Paged),
       "list limit=500"},
      {"refused again without a version: a failure; the next cycle lists without one, paged",
       listing(std::nullopt, false, FirstList::Whole), failed(status(410, "Gone", "gone")),
       BackingOff{Delay::Cycle, listing(std::nullopt, true, FirstList::Whole)}, "wait cycle", false,
       ReflectorReport{Kind::ListFailed, "gone"}},
      {"a list without a version succeeds: the mark is gone, the paging memory kept",
       listing(std::nullopt, true, FirstList::Whole), page("50"), Watching{"50", FirstList::Whole},
       "watch rv=50", true},

      // Other list failures.
      {"other timeout: a failure, listed again from 0 later", fromZero,
       failed(status(504, "Timeout", "x", {{"", "something else"}})),
       BackingOff{Delay::Cycle, fromZero}, "wait cycle", false, ReflectorReport{Kind::ListFailed, "x"}},
      {"too large in a cause's message without a Timeout reason: a failure", fromZero,
       failed(status(500, "InternalError", "x", {{"", "Too large resource version"}})),
       BackingOff{Delay::Cycle, fromZero}, "wait cycle", false, ReflectorReport{Kind::ListFailed, "x"}},
      {"a later page fails: the list is relisted from its version after the delay",
       nextPage(atFivePaged, "c1", "7"), failed(status(500, "", "boom")),
       BackingOff{Delay::Cycle, atFivePaged}, "wait cycle", false,
       ReflectorReport{Kind::ListFailed, "boom"}},
      {"a failure without a message says its status", atFiveWhole, failed(status(503, "", "")),
       BackingOff{Delay::Cycle, atFiveWhole}, "wait cycle", false,
       ReflectorReport{Kind::ListFailed, "request failed with status 503"}},

      // Watches.
      {"an event, then the end: watch on from its version", watchingPaged,
       watchEnded(1, "20", milliseconds(1)), Watching{"20", FirstList::Paged}, "watch rv=20"},
      {"no event but a second long: watch on", watchingPaged, watchEnded(0, std::nullopt, seconds(1)),
       watchingPaged, "watch rv=10"},
      {"no event and shorter: a failure", watchingPaged,
       watchEnded(0, std::nullopt, milliseconds(999)),
       BackingOff{Delay::Cycle, listing("10", true, FirstList::Paged)}, "wait cycle", false,
       ReflectorReport{Kind::ShortWatch, ""}},
      {"an ERROR event: relist from the last version seen", watchingPaged, errorEvent,
       BackingOff{Delay::Cycle, listing("12", true, FirstList::Paged)}, "wait cycle", false,
       ReflectorReport{Kind::WatchEnded, "too old resource version: 5 (9)"}},
      {"a failed watch request", watchingWhole,
       watchEnded(0, std::nullopt, {}, status(403, "Forbidden", "nodes is forbidden")),
       BackingOff{Delay::Cycle, listing("10", false, FirstList::Whole)}, "wait cycle", false,
       ReflectorReport{Kind::RequestFailed, "nodes is forbidden"}},
      {"a refused watch: watched again after the other delay, no list", watchingWhole,
       watchEnded(0, std::nullopt, {}, refused), BackingOff{Delay::Refused, watchingWhole},
       "wait refused", false, ReflectorReport{Kind::RequestFailed, "connection refused"}},
      {"a stream broken after events", watchingWhole,
       watchEnded(2, "6", seconds(30), status(0, "", "unexpected EOF")),
       BackingOff{Delay::Cycle, listing("6", false, FirstList::Whole)}, "wait cycle", false,
       ReflectorReport{Kind::WatchEnded, "unexpected EOF"}},
      {"a relist at version 0 is paged whatever the first list taught",
       Watching{"0", FirstList::Whole}, watchEnded(0, std::nullopt, {}, status(500, "", "x")),
       BackingOff{Delay::Cycle, listing("0", true, FirstList::Whole)}, "wait cycle", false,
       ReflectorReport{Kind::RequestFailed, "x"}},

      // Delays.
      {"after the cycle's delay: the list's first page",
       BackingOff{Delay::Cycle, atFiveWhole}, WaitOutcome{}, atFiveWhole, "list rv=5"},
      {"after the delay of a refused watch: the watch",
       BackingOff{Delay::Refused, watchingPaged}, WaitOutcome{}, watchingPaged, "watch rv=10"},
      {"a list without a version, paged", BackingOff{Delay::Cycle, listing(std::nullopt, true, FirstList::Whole)},
       WaitOutcome{}, listing(std::nullopt, true, FirstList::Whole), "list limit=500"},

      {"an outcome of another request: the state stands", watchingPaged, page("99"), watchingPaged,
       "watch rv=10"},
  };
  // No row depends on another, so rows can be added or reordered freely. The trace names the
  // failing one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReflectorStep step = nextReflectorStep(c.from, c.outcome);
    EXPECT_TRUE(step.state == c.want) << describe(step.state) << "\nwant " << describe(c.want);
    EXPECT_EQ(describe(step.request), c.request);
    // The request must follow from the state alone. This also holds for an outcome that does not
    // fit the state, where the unchanged state simply yields its request again.
    EXPECT_EQ(describe(requestFor(step.state)), c.request);
    EXPECT_EQ(step.storeList, c.store);
    EXPECT_EQ(step.report.has_value(), c.report.has_value());
    // A failed EXPECT does not stop the test, so both reports are checked for presence before they
    // are dereferenced.
    if (step.report && c.report) {
      // Compared as integers so that a failure prints plain numbers for the scoped enum.
      EXPECT_EQ(static_cast<int>(step.report->kind), static_cast<int>(c.report->kind));
      EXPECT_EQ(step.report->error, c.report->error);
    }
  }
}

}  // namespace

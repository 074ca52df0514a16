/*
 * Drives a WatchStream with line-separated JSON watch events cut into pieces, and checks which
 * events reach the handler and which error is left. The usual path is feedPieces: it feeds the
 * pieces until one is refused, ends the body with finish() and returns an Outcome, whose events
 * are the strings made by describe(). The split, line-ending and fault tests compare that Outcome
 * with what they expect. The last test works on the stream directly, because it stops from the
 * handler and calls reset() between feeds.
 */
#include "kube/corev1/watch_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

// What a test keeps of an event: easy to compare and to print.
std::string describe(const WatchEvent& e) {
  // With no default case, a compiler that warns about unhandled enumerators can point here when
  // one is added; the return below covers values outside the enum.
  switch (e.type) {
    case WatchEventType::Added: return "ADDED " + e.node.name + "@" + e.node.resourceVersion;
    case WatchEventType::Modified: return "MODIFIED " + e.node.name + "@" + e.node.resourceVersion;
    case WatchEventType::Deleted: return "DELETED " + e.node.name + "@" + e.node.resourceVersion;
    case WatchEventType::Bookmark: return "BOOKMARK @" + e.node.resourceVersion;
    case WatchEventType::Error:
      return "ERROR " + std::to_string(e.error.code) + " " + e.error.reason + ": " + e.error.message;
  }
  return "?";
}

const std::string kStream =
    R"({"type":"ADDED","object":{"kind":"Node","metadata":{"name":"n1","resourceVersion":"11"},"status":{"conditions":[{"type":"Ready","status":"True"}]}}})"
    "\n"
    R"({"type":"MODIFIED","object":{"kind":"Node","metadata":{"name":"n1","resourceVersion":"12"}}})"
    "\n"
    R"({"type":"BOOKMARK","object":{"kind":"Node","metadata":{"resourceVersion":"13"}}})"
    "\n"
    R"({"type":"DELETED","object":{"kind":"Node","metadata":{"name":"n\u00e9","resourceVersion":"14"}}})"
    "\n"
    R"json({"type":"ERROR","object":{"kind":"Status","status":"Failure","message":"too old resource version: 1 (14)","reason":"Expired","code":410}})json"
    "\n";

const std::vector<std::string> kEvents = {
    "ADDED n1@11", "MODIFIED n1@12", "BOOKMARK @13", "DELETED n\xC3\xA9@14",
    "ERROR 410 Expired: too old resource version: 1 (14)"};

struct Outcome {
  std::vector<std::string> events;
  Error err;
};

// Feeds the pieces in order, then ends the body.
Outcome feedPieces(const std::vector<std::string_view>& pieces, size_t maxEventBytes = WatchStream::kMaxEventBytes) {
  Outcome run;
  // The handler writes into run by reference, so run is declared first and outlives the stream.
  WatchStream stream(
      [&](const WatchEvent& e) {
        run.events.push_back(describe(e));
        return true;
      },
      maxEventBytes);
  for (std::string_view piece : pieces) {
    if (!stream.feed(piece)) break;
  }
  // Called even after a refused piece: finish() then reports the fault that feed() met. On a good
  // body it also delivers a last event that had no line feed, so the events are complete only
  // after this call.
  run.err = stream.finish();
  return run;
}

TEST(WatchStream, EventsSurviveAnySplitOfTheBody) {
  const std::string_view body = kStream;
  // One piece; then two pieces split at every byte boundary.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    // At the first and last cut one piece is empty, so an empty piece must neither fail nor end
    // the stream.
    Outcome run = feedPieces({body.substr(0, cut), body.substr(cut)});
    ASSERT_FALSE(run.err) << "cut at " << cut << ": " << run.err.message();
    ASSERT_EQ(run.events, kEvents) << "cut at " << cut;
  }
  // One byte at a time.
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  Outcome run = feedPieces(bytes);
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.events, kEvents);
  // Three pieces whose boundaries fall inside events and on line feeds.
  const size_t firstEnd = body.find('\n');
  // The first piece stops just before the line feed; the second starts with it and takes 39 bytes
  // of the MODIFIED line.
  run = feedPieces({body.substr(0, firstEnd), body.substr(firstEnd, 40), body.substr(firstEnd + 40)});
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.events, kEvents);
}

TEST(WatchStream, LineEndingsAndTheLastLine) {
  const std::string added = R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"1"}}})";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"CRLF and blank lines are skipped", "\n" + added + "\r\n\r\n  \n" + added + "\n", {"ADDED a@1", "ADDED a@1"}},
      {"a last event without line feed still counts", added + "\n" + added, {"ADDED a@1", "ADDED a@1"}},
      {"trailing blanks after the last line feed", added + "\n \r", {"ADDED a@1"}},
      {"empty body", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = feedPieces({c.body});
    ASSERT_FALSE(run.err) << run.err.message();
    EXPECT_EQ(run.events, c.want);
  }
}

TEST(WatchStream, FaultsEndTheStream) {
  const std::string added = R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"1"}}})";
  // Bounds are passed by one byte: 101 blanks, 60 + 41 and 50 + 51 against 100. Those lines hold
  // only blanks, so the bound applies to lines that would otherwise be skipped. In the cut-off
  // case the 30 bytes kept end in {"met, and byte 26, counted from 0, is the quote that opens this
  // unfinished string.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    size_t maxEventBytes;
    std::vector<std::string> want;  // events before the fault
    std::string error;
  } cases[] = {
      {"not JSON", {added + "\nnot json\n" + added + "\n"}, WatchStream::kMaxEventBytes, {"ADDED a@1"},
       "failed to decode watch event: expected a JSON object"},
      {"unknown type", {R"({"type":"SYNC","object":{}})" "\n" + added + "\n"}, WatchStream::kMaxEventBytes, {},
       R"(unknown watch event type "SYNC")"},
      {"cut off at the end", {added + "\n" + added.substr(0, 30)}, WatchStream::kMaxEventBytes, {"ADDED a@1"},
       "failed to decode watch event: object: unterminated string at byte 26"},
      {"line over the bound in one piece", {added + "\n" + std::string(101, ' ') + "\n" + added + "\n"}, 100,
       {"ADDED a@1"}, "watch event too large"},
      {"line over the bound across pieces", {std::string(60, ' '), std::string(41, ' '), "\n" + added + "\n"}, 100,
       {}, "watch event too large"},
      {"unended line over the bound", {std::string(50, ' '), std::string(51, ' ')}, 100, {}, "watch event too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> pieces(c.pieces.begin(), c.pieces.end());
    Outcome run = feedPieces(pieces, c.maxEventBytes);
    // Good events that follow the bad line in the same piece must be missing here, since a fault
    // ends the stream.
    EXPECT_EQ(run.events, c.want);
    EXPECT_EQ(run.err.message(), c.error);
  }

  // A line of exactly the bound is accepted.
  const std::string padded = added + std::string(100 - added.size(), ' ');
  // The event has 73 bytes and 27 blanks fill it to 100; the line feed does not count towards the
  // bound. The temporary strings live until the call returns, so the views on them stay valid.
  Outcome run = feedPieces({padded.substr(0, 50), padded.substr(50) + "\n"}, 100);
  EXPECT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.events, std::vector<std::string>{"ADDED a@1"});
}

TEST(WatchStream, HandlerStopsTheStreamAndResetStartsAnew) {
  std::vector<std::string> events;
  WatchStream stream([&](const WatchEvent& e) {
    events.push_back(describe(e));
    // True after the first event and false after the second, which is still recorded because it is
    // pushed before the answer.
    return events.size() < 2;
  });
  EXPECT_FALSE(stream.feed(kStream));
  EXPECT_TRUE(stream.stoppedByHandler());
  EXPECT_FALSE(stream.feed(kStream));  // ignored once stopped
  // A stop asked for by the handler is not an error.
  EXPECT_FALSE(stream.finish());
  EXPECT_EQ(events, (std::vector<std::string>{"ADDED n1@11", "MODIFIED n1@12"}));

  // After a fault, a reset forgets the fault and any partial line.
  events.clear();
  WatchStream again([&](const WatchEvent& e) {
    events.push_back(describe(e));
    return true;
  });
  EXPECT_FALSE(again.feed("garbage\n"));
  ASSERT_TRUE(again.error());
  again.reset();
  EXPECT_FALSE(again.error());
  // An incomplete line is no fault: it is held back for the next piece.
  EXPECT_TRUE(again.feed(R"({"type":"ADDED","obj)"));
  again.reset();
  // Had the reset kept the partial line, this event would be glued to it and fail to decode.
  EXPECT_TRUE(again.feed(kStream.substr(0, kStream.find('\n') + 1)));
  EXPECT_FALSE(again.finish());
  EXPECT_EQ(events, std::vector<std::string>{"ADDED n1@11"});
}

}  // namespace

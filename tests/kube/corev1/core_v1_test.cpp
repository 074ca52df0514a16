/*
 * Exercises CoreV1 twice: against a scripted client that shows the exact request and feeds chosen
 * answers, and against a fake API server over loopback HTTP. In the scripted tests, answers are
 * queued on the client, an operation is called through CoreV1, and the recorded request, the
 * decoded value or the ApiError is compared with a table row or a literal. The HTTP tests put
 * nodes, namespaces, pods and faults into the server first, then compare both the results and the
 * server's own record of requests. Answers are consumed in the order they were queued, so the
 * queue must match the order of the calls.
 */
#include "kube/corev1/core_v1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kube/corev1/url_escape.h"
#include "rebalance/ready_count.h"
#include "testing/fake_api_server.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;
using namespace rebalancer::rebalance;

namespace {

// One canned answer of the recording client.
struct Canned {
  // The tables fill this struct by position, as in {0, "", {}, "text", false, true}, so a
  // reordered or inserted field silently changes the meaning of rows whose types still fit.
  long status = 200;
  std::string body;                 // the whole body (also for error answers)
  std::vector<std::string> pieces;  // a 2xx body in pieces, for a sink
  std::string transportError;       // fails before any answer...
  bool failAfterPieces = false;     // ...or after the pieces were delivered
  bool connectionRefused = false;
  // Delivered to the sink ahead of the real pieces, with a reset before each of the two attempts.
  // It has no effect when the status is not 2xx or the caller passes no sink.
  std::vector<std::string> abandoned;  // a 2xx body cut short before the attempt that counts
};

// A KubeClient that records each request and replays canned answers the
// way the real one hands them over: 2xx bodies to the sink when there is
// one, piece by piece, everything else in HttpResponse.
class RecordingClient : public KubeClient {
 public:
  std::vector<HttpRequest> requests;
  std::deque<Canned> answers;

  // Plays one answer per call. An error before any answer returns at once without touching the
  // sink; otherwise the status decides whether the body goes to the sink or into the response.
  HttpResponse send(const HttpRequest& request, BodySink* sink) override {
    requests.push_back(request);
    // With nothing queued the answer is an empty JSON object, so tests that look only at the
    // request need not script a reply.
    Canned answer = answers.empty() ? Canned{200, "{}"} : answers.front();
    if (!answers.empty()) answers.pop_front();
    HttpResponse response;
    // An error text alone means that nothing arrived. With failAfterPieces set, the same text is
    // held back until the body has been delivered.
    if (!answer.transportError.empty() && !answer.failAfterPieces) {
      response.err = Error(answer.transportError);
      response.connectionRefused = answer.connectionRefused;
      return response;
    }
    response.status = answer.status;
    std::vector<std::string> pieces = answer.pieces;
    // An answer without pieces becomes a single piece, even when the body is empty. The sink then
    // still gets one write, of zero bytes.
    if (pieces.empty()) pieces.push_back(answer.body);
    const bool success = answer.status >= 200 && answer.status < 300;
    if (success && sink != nullptr && !answer.abandoned.empty()) {
      // An earlier attempt whose connection was lost mid-body, then retried.
      if (sink->reset) sink->reset();
      // What write() returns is ignored here, because the reset that follows discards this attempt
      // anyway.
      for (const auto& piece : answer.abandoned) sink->write(piece);
    }
    if (success && sink != nullptr) {
      // The reset comes before a first attempt too, so a sink's reset has to work on a decoder
      // that has read nothing yet.
      if (sink->reset) sink->reset();
      for (const auto& piece : pieces) {
        // A sink that returns false ends the delivery: later pieces are dropped, the status stays
        // 2xx and err stays unset. Only `aborted` tells this apart from a complete body.
        if (!sink->write(piece)) {
          response.aborted = true;
          return response;
        }
      }
    } else {
      // Error answers land here even when there is a sink, so a decoder of successful bodies does
      // not see them.
      for (const auto& piece : pieces) response.body += piece;
    }
    if (answer.failAfterPieces) {
      // The success status was already set above. It goes back to 0 so that a body broken off
      // midway looks like a transport failure and not like a finished answer.
      response.status = 0;
      response.err = Error(answer.transportError);
    }
    return response;
  }
};

// The request one table row expects. `watch` defaults to false, so only the watch rows spell it
// out.
struct WantRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  bool watch = false;
};

TEST(CoreV1, SendsExactRequests) {
  // The body is compared byte for byte. The line feed at its end belongs to it: 42 bytes of JSON
  // and 1 more make the 43 asserted below.
  const std::string deleteBody = "{\"kind\":\"DeleteOptions\",\"apiVersion\":\"v1\"}\n";
  ASSERT_EQ(deleteBody.size(), 43u);
  auto noEvents = [](const WatchEvent&) { return true; };

  // Query parameters are expected in alphabetical order, and unset options leave theirs out: a
  // limit of 0, an absent version and an empty token give an empty query. A watch states its
  // timeout twice, so 481 seconds become timeoutSeconds=481 and timeout=8m1s (8 * 60 + 1). A dot
  // is escaped only where the whole name is "." or "..", so "..." and "a..b" pass unchanged, while
  // a percent sign in a name is itself escaped and "%2F" becomes "%252F".
  struct Case {
    const char* name;
    std::function<void(CoreV1&)> call;
    WantRequest want;
  } cases[] = {
      {"list nodes", [](CoreV1& api) { (void)api.listNodes([](auto) {}, [] {}); }, {"GET", "/api/v1/nodes", "", ""}},
      {"list namespaces", [](CoreV1& api) { (void)api.listNamespaces(); }, {"GET", "/api/v1/namespaces", "", ""}},
      {"get pod", [](CoreV1& api) { (void)api.getPod("default", "minio-pod-0"); },
       {"GET", "/api/v1/namespaces/default/pods/minio-pod-0", "", ""}},
      {"delete pod", [](CoreV1& api) { (void)api.deletePod("team-a.prod", "minio-pod-0"); },
       {"DELETE", "/api/v1/namespaces/team-a.prod/pods/minio-pod-0", "", deleteBody}},
      // Names are escaped so that they can never reshape the path.
      {"slash", [](CoreV1& api) { (void)api.getPod("a/b", "minio-pod-0"); },
       {"GET", "/api/v1/namespaces/a%2Fb/pods/minio-pod-0", "", ""}},
      {"dot dot", [](CoreV1& api) { (void)api.deletePod("..", ".."); },
       {"DELETE", "/api/v1/namespaces/%2E%2E/pods/%2E%2E", "", deleteBody}},
      {"dot", [](CoreV1& api) { (void)api.getPod(".", "minio-pod-0"); },
       {"GET", "/api/v1/namespaces/%2E/pods/minio-pod-0", "", ""}},
      {"dots inside a name stay", [](CoreV1& api) { (void)api.getPod("...", "a..b"); },
       {"GET", "/api/v1/namespaces/.../pods/a..b", "", ""}},
      {"percent, space, query and fragment marks", [](CoreV1& api) { (void)api.getPod("%2F", "a b?c#d"); },
       {"GET", "/api/v1/namespaces/%252F/pods/a%20b%3Fc%23d", "", ""}},
      {"non-ASCII and unreserved marks", [](CoreV1& api) { (void)api.getPod("\xC3\xA4~_-", "x"); },
       {"GET", "/api/v1/namespaces/%C3%A4~_-/pods/x", "", ""}},
      {"first page", [](CoreV1& api) { (void)api.listNodesPage({std::string("0"), 500, ""}); },
       {"GET", "/api/v1/nodes", "limit=500&resourceVersion=0", ""}},
      {"next page", [](CoreV1& api) { (void)api.listNodesPage({std::nullopt, 500, "eyJ2Ijo1fQ==/+x"}); },
       {"GET", "/api/v1/nodes", "continue=eyJ2Ijo1fQ%3D%3D%2F%2Bx&limit=500", ""}},
      {"unpaged list at a version", [](CoreV1& api) { (void)api.listNodesPage({std::string("123"), 0, ""}); },
       {"GET", "/api/v1/nodes", "resourceVersion=123", ""}},
      {"list without version", [](CoreV1& api) { (void)api.listNodesPage({std::nullopt, 0, ""}); },
       {"GET", "/api/v1/nodes", "", ""}},
      {"watch", [&](CoreV1& api) { (void)api.watchNodes({"42", 481}, noEvents, nullptr); },
       {"GET", "/api/v1/nodes",
        "allowWatchBookmarks=true&resourceVersion=42&timeout=8m1s&timeoutSeconds=481&watch=true", "", true}},
      {"watch with odd version", [&](CoreV1& api) { (void)api.watchNodes({"1&watch=false", 300}, noEvents, nullptr); },
       {"GET", "/api/v1/nodes",
        "allowWatchBookmarks=true&resourceVersion=1%26watch%3Dfalse&timeout=5m0s&timeoutSeconds=300&watch=true", "",
        true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own client, so the request at index 0 belongs to this row.
    RecordingClient client;
    CoreV1 api(client);
    c.call(api);
    // Proves that one call sends one request, and guards the index below. As an ASSERT it leaves
    // the whole test, so the rows after a failing one do not run.
    ASSERT_EQ(client.requests.size(), 1u);
    const HttpRequest& got = client.requests[0];
    EXPECT_EQ(got.method, c.want.method);
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.query, c.want.query);
    EXPECT_EQ(got.body, c.want.body);
    EXPECT_EQ(got.watch, c.want.watch);
  }
}

TEST(CoreV1, DecodesSuccessfulAnswers) {
  RecordingClient client;
  CoreV1 api(client);
  // One answer for each call below, in the same order. The third is a 206, which counts as success
  // here, whereas the failure table expects a 207 to be refused.
  client.answers = {
      {200, R"({"items":[{"status":{"conditions":[{"status":"False"},{"status":"True"}]}},{"status":{}}]})"},
      {200, R"({"items":[{"metadata":{"name":"default"}},{"metadata":{"name":"kube-system"}}]})"},
      {206, R"({"metadata":{"creationTimestamp":"2024-05-01T14:34:56+02:00"},"spec":{"nodeName":"n1"}})"},
      {200, R"({"metadata":{"resourceVersion":"9","continue":"c"},"items":[{"metadata":{"name":"n1","resourceVersion":"8"}}]})"},
      {200, "this body is never read"},
  };

  std::vector<std::string> statuses;
  // A node without conditions is recorded as "-", which keeps it apart from one whose last
  // condition is "False". The second callback drops what was gathered when a body starts over.
  ApiError err = api.listNodes([&](const NodeFacts& n) { statuses.push_back(n.lastConditionStatus.value_or("-")); },
                               [&] { statuses.clear(); });
  ASSERT_FALSE(err) << err.message;
  // The first node has the conditions False and then True, and the last one wins.
  EXPECT_EQ(statuses, (std::vector<std::string>{"True", "-"}));

  auto [names, nsErr] = api.listNamespaces();
  ASSERT_FALSE(nsErr) << nsErr.message;
  EXPECT_EQ(names, (std::vector<std::string>{"default", "kube-system"}));

  auto [pod, podErr] = api.getPod("default", "minio-pod-0");
  ASSERT_FALSE(podErr) << podErr.message;
  EXPECT_EQ(pod.nodeName, "n1");
  // The offset is applied: 14:34:56+02:00 is 12:34:56 UTC, the same instant the HTTP test below
  // writes with a Z.
  EXPECT_EQ(pod.creationTime, 1714566896);

  auto [page, pageErr] = api.listNodesPage({std::string("0"), 500, ""});
  ASSERT_FALSE(pageErr) << pageErr.message;
  EXPECT_EQ(page.resourceVersion, "9");
  EXPECT_EQ(page.continueToken, "c");
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].name, "n1");
  EXPECT_EQ(page.items[0].resourceVersion, "8");

  // An ApiError converts to false when there is no error. The queued body is not JSON, so this
  // also shows that a successful delete does not decode its answer.
  EXPECT_FALSE(api.deletePod("default", "minio-pod-0"));
}

// Pieces of at most n bytes.
std::vector<std::string> split(const std::string& body, size_t n) {
  std::vector<std::string> pieces;
  // The last piece may be shorter: 5 bytes with n = 2 give 2, 2 and 1. An empty body gives no
  // pieces, and n must not be 0 because the loop would never advance.
  for (size_t i = 0; i < body.size(); i += n) pieces.push_back(body.substr(i, n));
  return pieces;
}

// A body cut off mid-way and retried is delivered again from its start; what
// the cut attempt delivered must not count twice.
TEST(CoreV1, RetriedBodyStartsAfresh) {
  // Two nodes are True and the third is False. The cut comes after the two True ones, so counting
  // the lost attempt as well would give 4 valid nodes instead of 2.
  const std::string nodes =
      R"({"items":[{"status":{"conditions":[{"status":"True"}]}},{"status":{"conditions":[{"status":"True"}]}},)"
      R"({"status":{"conditions":[{"status":"False"}]}}]})";
  const std::string page =
      R"({"items":[{"metadata":{"name":"n1"}},{"metadata":{"name":"n2"}}],"metadata":{"resourceVersion":"5"}})";
  const std::string names = R"({"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})";
  // Cut inside a string, after two complete items.
  auto cut = [](const std::string& body, std::string_view at) {
    // Keeps the first two bytes of the match, so a cut at False ends in "Fa" and leaves the
    // decoder in the middle of a string. The marker must occur in the body: npos + 2 would wrap
    // round to 1.
    return split(body.substr(0, body.find(at) + 2), 5);
  };
  RecordingClient client;
  CoreV1 api(client);
  // The attempt that counts uses other piece sizes than the cut one, which is sent 5 bytes at a
  // time: 7 here, then 3, then single bytes. Token boundaries thus fall differently each time.
  Canned nodeAnswer{200, "", split(nodes, 7)};
  nodeAnswer.abandoned = cut(nodes, "False");
  Canned pageAnswer{200, "", split(page, 3)};
  pageAnswer.abandoned = cut(page, "resourceVersion");
  Canned nameAnswer{200, "", split(names, 1)};
  nameAnswer.abandoned = cut(names, "\"b\"");
  client.answers = {nodeAnswer, pageAnswer, nameAnswer};

  // Goes through the rebalancer's own counter rather than a bare list call, so the count it keeps
  // must be cleared on a restart too.
  EXPECT_EQ(getCurValidNodeCnt(&api), 2);
  auto [got, err] = api.listNodesPage({});
  ASSERT_FALSE(err) << err.message;
  // The cut page had already delivered n1 and n2. Without a fresh start there would be four items.
  ASSERT_EQ(got.items.size(), 2u);
  EXPECT_EQ(got.items[1].name, "n2");
  EXPECT_EQ(got.resourceVersion, "5");
  auto [nsNames, nsErr] = api.listNamespaces();
  ASSERT_FALSE(nsErr) << nsErr.message;
  EXPECT_EQ(nsNames, (std::vector<std::string>{"a", "b"}));
}

// The parts of an ApiError that a row compares. Fields left out expect code 0, no reason, no
// causes and no refused connection.
struct WantError {
  std::string message;
  int code = 0;
  std::string reason;
  std::vector<std::string> causes;  // "type: message"
  bool connectionRefused = false;
};

// Uses EXPECT throughout, so one failing row shows every field that differs at once.
void expectError(const ApiError& got, const WantError& want) {
  EXPECT_TRUE(got);
  EXPECT_EQ(got.message, want.message);
  EXPECT_EQ(got.code, want.code);
  EXPECT_EQ(got.reason, want.reason);
  std::vector<std::string> causes;
  // Flattens each cause to one string, so that the lists compare, and print on a mismatch, as
  // plain text.
  for (const auto& c : got.causes) causes.push_back(c.type + ": " + c.message);
  EXPECT_EQ(causes, want.causes);
  EXPECT_EQ(got.connectionRefused, want.connectionRefused);
}

TEST(CoreV1, FailuresBecomeApiErrors) {
  const std::string longPage = "<html><head><title>500 Internal Server Error</title></head><body>" +
                               std::string(300, 'x') + "</body></html>";
  // Only the first 200 bytes of a long body are quoted, followed by three dots. The page has 65
  // bytes before the x's, so the excerpt holds 135 of the 300 and none of the closing tags.
  const std::string longExcerpt = "\"" + longPage.substr(0, 200) + "...\"";
  const std::string notFound =
      R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"pods \"minio-pod-0\" not found","reason":"NotFound","details":{"name":"minio-pod-0","kind":"pods"},"code":404})";

  // Each operation reports failures alike; the cases spread over them.
  using Call = std::function<ApiError(CoreV1&)>;
  // These wrappers reduce each operation to its ApiError and drop the value, so that rows can mix
  // operations in one table.
  Call getPod = [](CoreV1& api) { return api.getPod("ns", "minio-pod-0").err; };
  Call listNodes = [](CoreV1& api) { return api.listNodes([](auto) {}, [] {}); };
  Call listNamespaces = [](CoreV1& api) { return api.listNamespaces().err; };
  Call deletePod = [](CoreV1& api) { return api.deletePod("ns", "minio-pod-0"); };
  Call listPage = [](CoreV1& api) { return api.listNodesPage({std::string("5"), 500, ""}).err; };

  // A body that is a Status object with status "Failure" supplies message, reason and causes.
  // Otherwise the HTTP code chooses a fixed text, as for the 409 whose Status says "Success" and
  // the 422 that carries no message. Errors without an HTTP failure, from the transport or from
  // decoding, have code 0. The decoding rows put a marker word in the body and expect a message
  // without it, so body content must not leak into error texts.
  struct Case {
    const char* name;
    Call call;
    Canned answer;
    WantError want;
  } cases[] = {
      {"status object", getPod, {404, notFound}, {R"(pods "minio-pod-0" not found)", 404, "NotFound"}},
      {"status object on delete", deletePod, {404, notFound}, {R"(pods "minio-pod-0" not found)", 404, "NotFound"}},
      {"status with causes", listPage,
       {504,
        R"({"kind":"Status","status":"Failure","message":"Timeout: Too large resource version: 5, current: 3","reason":"Timeout","details":{"causes":[{"reason":"ResourceVersionTooLarge","message":"Too large resource version"}]},"code":504})"},
       {"Timeout: Too large resource version: 5, current: 3", 504, "Timeout",
        {"ResourceVersionTooLarge: Too large resource version"}}},
      {"expired", listPage,
       {410, R"({"kind":"Status","status":"Failure","message":"The provided continue parameter is too old","reason":"Expired","code":410})"},
       {"The provided continue parameter is too old", 410, "Expired"}},
      {"plain 404", listNamespaces, {404, "404 page not found\n"}, {"the server could not find the requested resource", 404, "NotFound"}},
      {"401", listNodes, {401, ""}, {"the server has asked for the client to provide credentials", 401, "Unauthorized"}},
      {"403", getPod, {403, "forbidden"}, {"the server does not allow access to the requested resource", 403, "Forbidden"}},
      {"429", listNodes, {429, ""},
       {"the server has received too many requests and has asked us to try again later", 429, "TooManyRequests"}},
      {"plain 410", listPage, {410, ""}, {"the server could no longer find the requested resource", 410, "Gone"}},
      {"500 with a page", listNodes, {500, longPage},
       {"an error on the server (" + longExcerpt + ") has prevented the request from succeeding", 500, "InternalError"}},
      {"502 with a line", deletePod, {502, "upstream \"down\"\n"},
       {R"(an error on the server ("upstream \"down\"\n") has prevented the request from succeeding)", 502, ""}},
      {"500 empty", getPod, {500, ""},
       {R"(an error on the server ("unknown") has prevented the request from succeeding)", 500, "InternalError"}},
      {"503", listNamespaces, {503, "<html>busy</html>"},
       {"the server is currently unable to handle the request", 503, "ServiceUnavailable"}},
      {"504", getPod, {504, ""},
       {"the server was unable to return a response in the time allotted, but may still be processing the request", 504,
        "Timeout"}},
      {"other 4xx", getPod, {418, ""},
       {"the server responded with the status code 418 but did not return more information", 418, ""}},
      {"207 is not success", getPod, {207, "{}"},
       {"the server responded with the status code 207 but did not return more information", 207, ""}},
      {"status that is not a failure", deletePod,
       {409, R"({"kind":"Status","status":"Success","message":"odd"})"}, {"the server reported a conflict", 409, "Conflict"}},
      {"failure status without message or reason", getPod,
       {422, R"({"kind":"Status","status":"Failure","code":422})"},
       {"the server rejected our request due to an error in our request", 422, "Invalid"}},
      {"refused connection", listNodes,
       {0, "", {}, R"(Get "https://127.0.0.1:1/api/v1/nodes": connection refused)", false, true},
       {R"(Get "https://127.0.0.1:1/api/v1/nodes": connection refused)", 0, "", {}, true}},
      {"transport error", deletePod, {0, "", {}, "Delete \"x\": reset", false, false}, {"Delete \"x\": reset"}},
      {"undecodable success", getPod, {200, R"({"metadata":{"creationTimestamp":["s3cr3t"]}})"},
       {"failed to decode pod: metadata.creationTimestamp: unexpected JSON type"}},
      {"undecodable list", listNodes, {200, "<html>s3cr3t</html>"},
       {"failed to decode node list: expected a JSON object at byte 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    client.answers = {c.answer};
    CoreV1 api(client);
    expectError(c.call(api), c.want);
  }
}

TEST(CoreV1, WatchDeliversEventsUntilTheStreamEnds) {
  const std::string added = R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"2"}}})";
  const std::string bookmark = R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"3"}}})";
  // The raw string needs the json delimiter because the message ends in a parenthesis followed by
  // a quote, which would close a plain raw string early.
  const std::string expired =
      R"json({"type":"ERROR","object":{"kind":"Status","status":"Failure","message":"too old resource version: 1 (4)","reason":"Expired","code":410}})json";

  struct Case {
    const char* name;
    Canned answer;
    // The event that makes the handler return false is still recorded, so a stop at 1 leaves one
    // event in the list.
    size_t stopAfterEvents;   // the handler returns false at this event (0: never)
    size_t cancelAfterEvents; // `cancelled` turns true after this many events (0: never)
    // Complete lines before a failure are still delivered: the broken stream yields "2" and then
    // its transport error, and the half line after it is neither an event nor a decoding error. An
    // unfinished line at a clean end does count, as the first row's "Expired" shows.
    std::vector<std::string> wantEvents;  // resource versions, or the error reason
    WantError want;           // message "" means no error
  } cases[] = {
      {"events split across pieces, last without line feed",
       {200, "", {added.substr(0, 10), added.substr(10) + "\n" + bookmark.substr(0, 5), bookmark.substr(5) + "\n" + expired}},
       0, 0, {"2", "3", "Expired"}, {}},
      {"empty stream", {200, ""}, 0, 0, {}, {}},
      {"handler stops", {200, "", {added + "\n" + bookmark + "\n", added + "\n"}}, 1, 0, {"2"}, {}},
      {"cancelled between pieces", {200, "", {added + "\n", bookmark + "\n"}}, 0, 1, {"2"}, {}},
      {"broken stream", {200, "", {added + "\n" + bookmark.substr(0, 9)}, "transfer closed", true}, 0, 0, {"2"},
       {"transfer closed"}},
      {"garbage line", {200, "", {added + "\n{]\n" + bookmark + "\n"}}, 0, 0, {"2"},
       {"failed to decode watch event: expected a member name at byte 1"}},
      {"unknown type", {200, "", {R"({"type":"RELIST","object":{}})" "\n"}}, 0, 0, {},
       {R"(unknown watch event type "RELIST")"}},
      {"refused", {0, "", {}, "connect: connection refused", false, true}, 0, 0, {},
       {"connect: connection refused", 0, "", {}, true}},
      {"410 answer", {410, R"json({"kind":"Status","status":"Failure","message":"too old resource version: 1 (4)","reason":"Expired","code":410})json"},
       0, 0, {}, {"too old resource version: 1 (4)", 410, "Expired"}},
      {"500 answer", {500, "oops"}, 0, 0, {},
       {R"(an error on the server ("oops") has prevented the request from succeeding)", 500, "InternalError"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    client.answers = {c.answer};
    CoreV1 api(client);
    std::vector<std::string> events;
    auto onEvent = [&](const WatchEvent& e) {
      // A bookmark carries a version like a node does, so both are recorded the same way. An ERROR
      // event has no node to name and is recorded by its reason.
      events.push_back(e.type == WatchEventType::Error ? e.error.reason : e.node.resourceVersion);
      // The size is at least 1 after the push, so a limit of 0 never matches and the handler keeps
      // going.
      return events.size() != c.stopAfterEvents;
    };
    // The test for 0 is needed: without it, size() >= 0 would hold from the start and cancel the
    // watch before its first event.
    auto cancelled = [&] { return c.cancelAfterEvents != 0 && events.size() >= c.cancelAfterEvents; };
    ApiError err = api.watchNodes({"1", 300}, onEvent, cancelled);
    EXPECT_EQ(events, c.wantEvents);
    // Stopping by the handler or by cancellation is not an error, and neither is an ERROR event
    // inside the stream. An HTTP 410 in place of the stream is one.
    if (c.want.message.empty()) {
      EXPECT_FALSE(err) << err.message;
    } else {
      expectError(err, c.want);
    }
  }
}

// Against the fake API server, through the real client over plain HTTP.
class CoreV1OverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback only: no proxy may take the requests.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      unsetenv(name);
    }
    // The server has to run before its URL is read for the client's configuration. A failed ASSERT
    // in SetUp keeps the test body from running.
    ASSERT_TRUE(server_.start());
    ClientConfig config;
    config.host = server_.url();
    auto [client, err] = KubeClient::create(config, "pod-rebalancer");
    ASSERT_FALSE(err) << err.message();
    client_ = std::move(client);
    api_ = std::make_unique<CoreV1>(*client_);
  }

  // method, raw path, query and body of every request the server saw.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      // Uses the path as it was sent, with its escapes. Query and body are added only when
      // present, for example "GET /api/v1/nodes?limit=2".
      out.push_back(r.method + " " + r.rawPath + (r.query.empty() ? "" : "?" + r.query) +
                    (r.body.empty() ? "" : " " + r.body));
    }
    return out;
  }

  // Members are destroyed in reverse order: the API object first, then the client it works
  // through, and the server last. Keep this order when adding members.
  fake::FakeApiServer server_;
  std::unique_ptr<KubeClient> client_;
  std::unique_ptr<CoreV1> api_;
};

TEST_F(CoreV1OverHttp, PassOperations) {
  // The last condition counts, not the one named Ready: n1 reads as "True" because of PIDPressure,
  // n2 as "False" because of DiskPressure, and n3 has none.
  server_.addNode("n1", {{"Ready", "False"}, {"PIDPressure", "True"}});
  server_.addNode("n2", {{"Ready", "True"}, {"DiskPressure", "False"}});
  server_.addNode("n3", {});
  for (const char* ns : {"default", "a/b", ".."}) server_.addNamespace(ns);
  server_.addPod("default", "minio-pod-0", "n1", "2024-05-01T12:34:56Z");
  server_.addPod("..", "minio-pod-0", "n2", "1969-12-31T23:59:59Z");
  // Empties the record, so that seen() lists only the calls made from here on.
  server_.clearRequests();

  std::vector<std::string> statuses;
  ApiError err = api_->listNodes(
      [&](const NodeFacts& n) { statuses.push_back(n.lastConditionStatus.value_or("-")); },
      [&] { statuses.clear(); });
  ASSERT_FALSE(err) << err.message;
  // Sorted because the order in which the server lists objects is not part of what is tested. The
  // same goes for the names below.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"-", "False", "True"}));

  auto [names, nsErr] = api_->listNamespaces();
  ASSERT_FALSE(nsErr) << nsErr.message;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"..", "a/b", "default"}));

  auto [pod, podErr] = api_->getPod("default", "minio-pod-0");
  ASSERT_FALSE(podErr) << podErr.message;
  EXPECT_EQ(pod.nodeName, "n1");
  EXPECT_EQ(pod.creationTime, 1714566896);

  // The dot-dot namespace reaches its own pod, not /api/v1/pods.
  auto [dotPod, dotErr] = api_->getPod("..", "minio-pod-0");
  ASSERT_FALSE(dotErr) << dotErr.message;
  EXPECT_EQ(dotPod.nodeName, "n2");
  // One second before the epoch is a valid time, so -1 must not be taken for a missing one.
  EXPECT_EQ(dotPod.creationTime, -1);

  // The namespace "a/b" exists but holds no such pod, so the 404 is about the pod and the slash
  // did not lead to another path.
  auto [missing, missingErr] = api_->getPod("a/b", "minio-pod-0");
  EXPECT_EQ(missingErr.message, R"(pods "minio-pod-0" not found)");
  EXPECT_EQ(missingErr.code, 404);
  EXPECT_EQ(missingErr.reason, "NotFound");

  ASSERT_FALSE(api_->deletePod("..", "minio-pod-0"));
  EXPECT_FALSE(server_.hasPod("..", "minio-pod-0"));
  EXPECT_TRUE(server_.hasPod("default", "minio-pod-0"));
  // The pod is already gone, so the second delete reports 404. It still sends a request, which is
  // why the list below has two equal DELETE lines.
  EXPECT_EQ(api_->deletePod("..", "minio-pod-0").code, 404);

  const std::string deleteBody = "{\"kind\":\"DeleteOptions\",\"apiVersion\":\"v1\"}\n";
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "GET /api/v1/nodes",
                        "GET /api/v1/namespaces",
                        "GET /api/v1/namespaces/default/pods/minio-pod-0",
                        "GET /api/v1/namespaces/%2E%2E/pods/minio-pod-0",
                        "GET /api/v1/namespaces/a%2Fb/pods/minio-pod-0",
                        "DELETE /api/v1/namespaces/%2E%2E/pods/minio-pod-0 " + deleteBody,
                        "DELETE /api/v1/namespaces/%2E%2E/pods/minio-pod-0 " + deleteBody,
                    }));
  // Takes a copy, which the header iterator below points into. The indexes follow the order of the
  // calls: 3 is the read of the dot-dot pod and 5 the first delete.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 7u);
  // The server's decoded path contains the two dots while the raw one has %2E%2E, so the client
  // did not fold the segment away before sending.
  EXPECT_EQ(requests[3].path, "/api/v1/namespaces/../pods/minio-pod-0");
  auto contentType = requests[5].headers.find("content-type");
  ASSERT_NE(contentType, requests[5].headers.end());
  EXPECT_EQ(contentType->second, "application/json");

  // A failing list reports the server's Status.
  fake::Fault fault;
  fault.method = "GET";
  fault.pathPrefix = "/api/v1/namespaces";
  fault.code = 403;
  fault.reason = "Forbidden";
  fault.message = R"(namespaces is forbidden: User "x" cannot list resource "namespaces")";
  // Added only after the request list was checked, since the failing call below is one more
  // request.
  server_.addFault(fault);
  auto [none, forbidden] = api_->listNamespaces();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(forbidden.message, fault.message);
  EXPECT_EQ(forbidden.code, 403);
  EXPECT_EQ(forbidden.reason, "Forbidden");
}

TEST_F(CoreV1OverHttp, NodePagesAndWatch) {
  server_.addNode({"n1"});
  server_.addNode({"n2"});
  server_.addNode({"n3"});
  // The version after the third node was added. It is both what the list must report and where the
  // watches below start.
  const std::string listed = server_.resourceVersion();
  server_.clearRequests();

  // Three nodes with a limit of 2 make pages of two and one. The token of the first page asks for
  // the second, whose own token is empty because nothing is left.
  auto [first, err] = api_->listNodesPage({std::nullopt, 2, ""});
  ASSERT_FALSE(err) << err.message;
  ASSERT_EQ(first.items.size(), 2u);
  EXPECT_EQ(first.resourceVersion, listed);
  ASSERT_FALSE(first.continueToken.empty());
  auto [second, err2] = api_->listNodesPage({std::nullopt, 2, first.continueToken});
  ASSERT_FALSE(err2) << err2.message;
  ASSERT_EQ(second.items.size(), 1u);
  EXPECT_TRUE(second.continueToken.empty());
  std::vector<std::string> names;
  for (const auto& n : first.items) names.push_back(n.name);
  for (const auto& n : second.items) names.push_back(n.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"n1", "n2", "n3"}));

  // Watch from the listed version: a change made meanwhile arrives as one
  // MODIFIED event; the handler then ends the watch. Bounded by `cancelled`.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto timedOut = [deadline] { return std::chrono::steady_clock::now() > deadline; };
  // The watcher thread writes the events and watchErr without a lock, so this thread must not read
  // them before join(). Nor may an ASSERT stand between the two, since returning with a joinable
  // thread ends the program.
  std::vector<WatchEvent> events;
  ApiError watchErr;
  std::thread watcher([&] {
    watchErr = api_->watchNodes(
        {listed, 481},
        [&](const WatchEvent& e) {
          events.push_back(e);
          // Other events may come first, so only a MODIFIED one ends the watch. That is why the
          // checks below look at the last event and not at a fixed count.
          return e.type != WatchEventType::Modified;
        },
        timedOut);
  });
  // It does not matter whether this runs before or after the watch request arrives: the change is
  // newer than the listed version, so the watch reports it either way.
  server_.touchNode("n2");
  watcher.join();
  EXPECT_FALSE(watchErr) << watchErr.message;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, WatchEventType::Modified);
  EXPECT_EQ(events.back().node.name, "n2");
  EXPECT_EQ(events.back().node.resourceVersion, server_.resourceVersion());

  // An ERROR event is passed on; a line that is not an event ends the watch.
  fake::Fault expired;
  expired.kind = fake::Fault::Kind::WatchError410;
  server_.addFault(expired);
  // Drops the events of the first watch, so that exactly one event can be asserted below.
  events.clear();
  watchErr = api_->watchNodes({listed, 300}, [&](const WatchEvent& e) { events.push_back(e); return true; }, timedOut);
  // The 410 arrives as an event while the call itself returns no error, so a caller has to look at
  // the event to learn that its version has expired.
  EXPECT_FALSE(watchErr) << watchErr.message;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, WatchEventType::Error);
  EXPECT_EQ(events[0].error.code, 410);
  EXPECT_EQ(events[0].error.reason, "Expired");

  fake::Fault garbage;
  garbage.kind = fake::Fault::Kind::WatchGarbage;
  server_.addFault(garbage);
  watchErr = api_->watchNodes({listed, 300}, [](const WatchEvent&) { return true; }, timedOut);
  // Only the fixed start of the message is checked, because the rest depends on what the broken
  // line contains.
  EXPECT_NE(watchErr.message.find("failed to decode watch event"), std::string::npos) << watchErr.message;

  const std::string watchQuery = "allowWatchBookmarks=true&resourceVersion=" + listed;
  // Two page requests and three watches, all watches from the same listed version. The token is
  // made by the server, so the expected text escapes it the way the client must.
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "GET /api/v1/nodes?limit=2",
                        "GET /api/v1/nodes?continue=" + escapeQueryValue(first.continueToken) + "&limit=2",
                        "GET /api/v1/nodes?" + watchQuery + "&timeout=8m1s&timeoutSeconds=481&watch=true",
                        "GET /api/v1/nodes?" + watchQuery + "&timeout=5m0s&timeoutSeconds=300&watch=true",
                        "GET /api/v1/nodes?" + watchQuery + "&timeout=5m0s&timeoutSeconds=300&watch=true",
                    }));
}

}  // namespace

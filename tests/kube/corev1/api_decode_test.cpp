/*
 * Feeds JSON text as a Kubernetes API server would send it to the decoders for node lists,
 * namespaces, pods, failure statuses and watch events, and compares the decoded values or error
 * texts with what each row of a table expects. In the tables a null expected error means that the
 * body must decode; otherwise the row names the error text. The rows share one rule for repeated
 * members: a later object is read on top of the earlier one, and null leaves it as it was, while a
 * later string or list replaces the earlier one, and null empties it. The Ready count is also run
 * over a list fed byte by byte, and a last sweep cuts each sample body at every length.
 */
#include "kube/corev1/api_decode.h"
#include "kube/corev1/api_status.h"
#include "kube/corev1/watch_stream.h"
#include "testing/whole_body_decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rebalance/ready_count.h"
#include "support/result.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;
using namespace rebalancer::rebalance;

namespace {

using Statuses = std::vector<std::optional<std::string>>;

// Uses the two-argument decodeNodeFacts, which takes no restart handler, so a caller sees just the
// nodes of the last list. Both the statuses gathered and the error are returned, which lets a test
// check that nothing was reported when decoding failed. An entry is nullopt when the node has no
// condition at all, and an empty string when its last condition carries no status; the tests rely
// on that difference.
Result<Statuses> nodeStatuses(std::string_view body) {
  Statuses seen;
  Error err = decodeNodeFacts(body, [&](const NodeFacts& node) { seen.push_back(node.lastConditionStatus); });
  return {seen, err};
}

// Marker placed in bodies that fail to decode: no error text may echo it.
constexpr std::string_view kMarker = "s3cr3t-t0ken";

// One body with its expected outcome. In rows that expect an error, want is left empty and is not
// compared. In rows that expect success, an empty want means that no node may be reported, which
// differs from a list holding nullopt.
struct NodeCase {
  const char* name;
  std::string body;
  Statuses want;         // when no error
  const char* errorPart; // substring of the error, or nullptr for success
};

// The last entry of conditions decides, whatever its type: node "a" has Ready "True" followed by
// DiskPressure "False" and yields "False". A null entry in items still counts as a node, so six
// entries give six nullopt values. Error paths count from zero, so a bad status in the second node
// reads items[1]. Byte offsets do too: {"items":[]} fills bytes 0 to 11, a space is byte 12, and
// the unexpected second document starts at byte 13.
TEST(DecodeNodeConditions, LastConditionOfEachNode) {
  const std::vector<NodeCase> cases = {
      {"last entry wins over earlier ready",
       R"({"kind":"NodeList","items":[
          {"metadata":{"name":"a"},"status":{"conditions":[{"type":"Ready","status":"True"},{"type":"DiskPressure","status":"False"}]}},
          {"metadata":{"name":"b"},"status":{"conditions":[{"type":"Ready","status":"False"},{"type":"X","status":"True"}]}}]})",
       {"False", "True"}, nullptr},
      {"case kept as sent", R"({"items":[{"status":{"conditions":[{"status":"true"}]}},{"status":{"conditions":[{"status":"TRUE"}]}}]})",
       {"true", "TRUE"}, nullptr},
      {"escaped text is unescaped", R"({"items":[{"status":{"conditions":[{"status":"Tr\u0075e"}]}}]})",
       {"True"}, nullptr},
      {"empty, missing and null conditions",
       R"({"items":[{"status":{"conditions":[]}},{"status":{}},{"metadata":{}},{"status":{"conditions":null}},{"status":null},null]})",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, nullptr},
      {"last condition without status reads empty",
       R"({"items":[{"status":{"conditions":[{"status":"True"},{"type":"Ready"}]}}]})", {""}, nullptr},
      {"member order does not matter",
       R"({"metadata":{"resourceVersion":"9"},"items":[{"status":{"phase":"x","conditions":[{"status":"Unknown","type":"Ready"}],"capacity":{"cpu":"4"}},"metadata":{"name":"n"}}],"kind":"NodeList"})",
       {"Unknown"}, nullptr},
      {"a repeated items member replaces the earlier list", R"({"items":[{}],"items":[{},{}]})",
       {std::nullopt, std::nullopt}, nullptr},
      {"a null items member after a list empties it",
       R"({"items":[{"status":{"conditions":[{"status":"True"}]}}],"kind":"NodeList","items":null})", {}, nullptr},
      {"a repeated status object keeps the conditions it lacks",
       R"({"items":[{"status":{"conditions":[{"status":"True"}]},"status":{"phase":"x"}},)"
       R"({"status":{"conditions":[{"status":"True"}]},"status":null}]})",
       {"True", "True"}, nullptr},
      {"a repeated conditions member replaces the earlier",
       R"({"items":[{"status":{"conditions":[{"status":"True"}],"conditions":[]}},)"
       R"({"status":{"conditions":[{"status":"True"}],"conditions":null}},)"
       R"({"status":{"conditions":[{"status":"True"}]},"status":{"conditions":[{"status":"False"}]}}]})",
       {std::nullopt, std::nullopt, "False"}, nullptr},
      {"a condition's repeated status: the last counts, null reads empty",
       R"({"items":[{"status":{"conditions":[{"status":"True","status":"False"}]}},)"
       R"({"status":{"conditions":[{"status":"True","type":"Ready","status":null}]}}]})",
       {"False", ""}, nullptr},
      {"a repeated items member is still type-checked", R"({"items":[],"items":"s3cr3t-t0ken"})", {},
       "items: unexpected JSON type"},
      {"no items", R"({"kind":"NodeList","items":[]})", {}, nullptr},
      {"items missing", R"({"kind":"NodeList"})", {}, nullptr},
      {"items null", R"({"items":null})", {}, nullptr},
      {"items not an array", R"({"items":{"a":"s3cr3t-t0ken"}})", {}, "items: unexpected JSON type"},
      {"conditions not an array", R"({"items":[{"status":{"conditions":"s3cr3t-t0ken"}}]})", {},
       "items[0].status.conditions: unexpected JSON type"},
      {"status of a condition not a string",
       R"({"items":[{},{"status":{"conditions":[{"status":true,"message":"s3cr3t-t0ken"}]}}]})", {},
       "items[1].status.conditions[0].status: unexpected JSON type"},
      {"condition not an object", R"({"items":[{"status":{"conditions":["s3cr3t-t0ken"]}}]})", {},
       "items[0].status.conditions[0]: unexpected JSON type"},
      {"trailing data", R"({"items":[]} {"s3cr3t-t0ken":1})", {}, "unexpected data after the JSON document at byte 13"},
      {"an HTML page", "<html><body>s3cr3t-t0ken</body></html>", {}, "failed to decode node list"},
      {"root is an array", R"([{"s3cr3t-t0ken":1}])", {}, "failed to decode node list"},
      {"empty body", "", {}, "failed to decode node list"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure reported inside this iteration. It matters because an
    // ASSERT returns from the whole test function, so the rows after a failing one do not run.
    SCOPED_TRACE(c.name);
    auto [seen, err] = nodeStatuses(c.body);
    if (c.errorPart == nullptr) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(seen, c.want);
    } else {
      // The error has to be asserted before its text is examined. The nodes seen up to that point
      // are not compared here; RepeatedItemsCountOnce checks that a failed body reports none
      // through the helper.
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.errorPart), std::string::npos) << err.message();
      // The marker sits in the part of a body that is wrong or unexpected, so a decoder that
      // quoted the offending value would fail here. A new error row should put the marker in its
      // bad value, or this check has nothing to find.
      EXPECT_EQ(err.message().find(kMarker), std::string::npos) << err.message();
    }
  }
}

// Each node's record: its name and last condition's status, each read
// afresh per node, whatever order the members come in.
TEST(DecodeNodeFacts, EachNodeReadsItsOwnFields) {
  // The first node gives its status before its metadata, and the null entry follows a named node,
  // so a value left over from the previous node would show up as a wrong name or status. The last
  // node repeats its name, where "n4" replaces "a", and its last condition has no status, which
  // reads as empty although the condition before it says "False".
  const std::string body =
      R"({"items":[{"status":{"conditions":[{"status":"True"}]},"metadata":{"name":"n\u00e9-1","uid":"x"}},)"
      R"({"metadata":{"name":"n2"}},null,)"
      R"({"metadata":{"name":"a","name":"n4"},"status":{"conditions":[{"status":"False"},{"type":"Ready"}]}}]})";
  std::vector<NodeFacts> nodes;
  ASSERT_FALSE(decodeNodeFacts(body, [&](const NodeFacts& node) { nodes.push_back(node); }));
  EXPECT_EQ(nodes, (std::vector<NodeFacts>{{"n\xC3\xA9-1", "True"}, {"n2", std::nullopt}, {"", std::nullopt}, {"n4", ""}}));
}

// A body that repeats its items member: only the last list counts, for the
// Ready count as for every other list reader. Streamed, the nodes of the
// earlier list are reported and then taken back by a restart; held by the
// whole-body helper, they are never reported.
TEST(DecodeNodeConditions, RepeatedItemsCountOnce) {
  // Each row holds the exact sequence of callbacks for the streaming form and the Ready count that
  // must remain at the end. A restart is expected when a further items member turns up, even a
  // null one: three lists with null in the middle give "True;R;R;-;". The first list causes none,
  // so a body with a single list has no "R".
  struct Case {
    const char* name;
    std::string body;
    std::string streamed;  // nodes ("-" for none, else the status) and restarts ("R")
    int ready;             // Ready nodes of the last list
  } cases[] = {
      {"a second list", R"({"items":[{}],"items":[{},{}]})", "-;R;-;-;", 0},
      {"a Ready node listed twice",
       R"({"items":[{"status":{"conditions":[{"status":"True"}]}}],"metadata":{},)"
       R"("items":[{"status":{"conditions":[{"status":"True"}]}},{"status":{"conditions":[{"status":"False"}]}}]})",
       "True;R;True;False;", 1},
      {"three lists, the middle one null",
       R"({"items":[{"status":{"conditions":[{"status":"True"}]}}],"items":null,"items":[null]})", "True;R;R;-;", 0},
      // Found by fuzzing: bytes that are no JSON sit only in skipped members.
      {"a second list after other members",
       "{\"kind\":\"NodeList\",\"items\":[{\"metadata\":{\"name\":\"a\"},\"s`atus\":{\"conditions\":[{\""
       "type\":\"Reae\"}]}}],\"metadaind\":\"NodeList\",\"items\":[{\"\x93\x9atadata\":{\"name\":\"a\"},"
       "\"s`ta\":{\"res{\"name\":\"a\"},\"\"details\"\"conditions\":[{\"type\":\"Reae\"}]}}],\"met\":{di"
       "tiditions\":[\\ud80\xcb\xdd\xc5\xdd""1\"}}",
       "-;R;-;", 0},
      {"one list", R"({"items":[{"status":{"conditions":[{"status":"True"}]}},null]})", "True;-;", 1},
  };
  // The Ready count over a list that arrives a byte at a time.
  class ByteByByteApi : public ClusterApi {
   public:
    std::string body;
    // Plays the part of a cluster client for the Ready count. The restart handler runs once before
    // the first node, and again through the decoder whenever the body repeats its items, so the
    // counting code must be able to start over more than once in a single call.
    ApiError listNodes(const NodeVisitor& onNode, const RestartHandler& onRestart) override {
      onRestart();
      NodeFactsDecoder decoder(onNode, onRestart);
      // Each view covers the loop's own char, which is gone after the iteration, so the decoder
      // has to copy whatever it needs before feed returns. Single bytes also split every name,
      // string, escape and multi-byte character at each possible point.
      for (char c : body) decoder.feed(std::string_view(&c, 1));
      ApiError err;
      // finish comes after the last byte because only then can a body that ends early be told from
      // one still arriving. Just the message is carried over into the ApiError; its other fields
      // keep their defaults.
      if (Error e = decoder.finish()) err.message = e.message();
      return err;
    }
    // This override and the two after it return default values. The rows supply their data through
    // listNodes alone.
    Result<std::vector<std::string>, ApiError> listNamespaces() override { return {}; }
    Result<PodFacts, ApiError> getPod(const std::string&, const std::string&) override { return {}; }
    ApiError deletePod(const std::string&, const std::string&) override { return {}; }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string streamed;
    // The three-argument form reports nodes while it reads, so nodes of a list that is later
    // replaced do reach the callback. The restart callback is written into the same string, which
    // pins the order of nodes and restarts as well as their number.
    Error err = decodeNodeFacts(
        c.body, [&](const NodeFacts& n) { streamed += n.lastConditionStatus ? *n.lastConditionStatus + ";" : "-;"; },
        [&] { streamed += "R;"; });
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(streamed, c.streamed);

    auto [held, heldErr] = nodeStatuses(c.body);
    ASSERT_FALSE(heldErr) << heldErr.message();
    std::string heldText;
    for (const auto& s : held) heldText += s ? *s + ";" : "-;";
    // What the whole-body helper reports must equal the streamed text after its last restart. For
    // "True;R;True;False;" the last "R;" is at index 5, and skipping its two characters leaves
    // "True;False;". Without a restart the whole text has to match.
    const size_t restart = c.streamed.rfind("R;");
    EXPECT_EQ(heldText, restart == std::string::npos ? c.streamed : c.streamed.substr(restart + 2));

    // Every list reader holds the last list.
    auto [page, pageErr] = decodeNodeListPage(c.body);
    ASSERT_FALSE(pageErr) << pageErr.message();
    EXPECT_EQ(page.items.size(), held.size());
    // The same bodies are read as a namespace list, although some of them name the kind NodeList,
    // so this decoder must not reject a body for its kind. Entries that are null or have no name
    // still count, which is why the sizes can be compared.
    auto [names, namesErr] = decodeNamespaceNames(c.body);
    ASSERT_FALSE(namesErr) << namesErr.message();
    EXPECT_EQ(names.size(), held.size());

    ByteByByteApi api;
    api.body = c.body;
    // In the row with the Ready node listed twice, the streamed nodes are True, then a restart,
    // then True and False. The expected count is 1; a count that kept the first list's node would
    // give 2.
    EXPECT_EQ(getCurValidNodeCnt(&api), c.ready);
  }

  // The helper reports held nodes only for a good body.
  auto [seen, err] = nodeStatuses(R"({"items":[{},{}],"items":[{}]} trailing)");
  EXPECT_TRUE(err);
  // The repeated list is complete by the time the trailing text is found, so an empty result shows
  // that the nodes were held back until the end of the body had been checked.
  EXPECT_TRUE(seen.empty());
}

// Names are passed on exactly as decoded, including "a/b" and "..", so callers cannot assume that
// a name is fit for a path. A "name" key inside labels must not be mistaken for the object's own
// name. In the row of repeated members, a later metadata that has only a uid keeps "a", a null
// metadata keeps "d", and a null name turns "e" into an empty string.
TEST(DecodeNamespaceNames, NamesInListOrder) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
    const char* errorPart;
  } cases[] = {
      {"names", R"({"kind":"NamespaceList","items":[{"metadata":{"name":"default","uid":"1"}},{"metadata":{"labels":{"name":"x"},"name":"kube-system"}}]})",
       {"default", "kube-system"}, nullptr},
      {"odd names kept exactly", R"({"items":[{"metadata":{"name":"a/b"}},{"metadata":{"name":".."}},{"metadata":{"name":"\u00e4"}}]})",
       {"a/b", "..", "\xC3\xA4"}, nullptr},
      {"empty", R"({"items":[]})", {}, nullptr},
      {"repeated members: lists and names replaced, metadata read on top",
       R"({"items":[{"metadata":{"name":"x"}}],"items":[{"metadata":{"name":"a"},"metadata":{"uid":"1"}},)"
       R"({"metadata":{"name":"b","name":"c"}},{"metadata":{"name":"d"},"metadata":null},{"metadata":{"name":"e","name":null}}]})",
       {"a", "c", "d", ""}, nullptr},
      {"name not a string", R"({"items":[{"metadata":{"name":7}}]})", {}, "items[0].metadata.name: unexpected JSON type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [names, err] = decodeNamespaceNames(c.body);
    if (c.errorPart == nullptr) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(names, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.errorPart), std::string::npos) << err.message();
      // The whole text is pinned here, so errorPart in this table must be everything that follows
      // the prefix, not just some fragment of the message.
      EXPECT_EQ(err.message(), "failed to decode namespace list: " + std::string(c.errorPart));
    }
  }
}

// Creation times are whole seconds since the Unix epoch in UTC. 14:34:56.999 at offset +02:00 is
// 12:34:56.999 UTC and must give 1714566896, the same as 12:34:56Z, so the fraction is dropped and
// not rounded up. An unbound pod has an empty nodeName and is no error, but a missing or null
// timestamp is one. That keeps a real time of 0, as in the 1970 row, distinct from no time at all.
TEST(DecodePod, NodeNameAndCreationTime) {
  struct Case {
    const char* name;
    std::string body;
    PodFacts want;
    const char* error;  // whole error text, or nullptr
  } cases[] = {
      {"bound", R"({"kind":"Pod","metadata":{"name":"minio-pod-0","creationTimestamp":"2024-05-01T12:34:56Z"},"spec":{"nodeName":"node-1","containers":[]},"status":{"phase":"Running"}})",
       {"node-1", 1714566896}, nullptr},
      {"spec before metadata, fraction and offset", R"({"spec":{"nodeName":"n"},"metadata":{"creationTimestamp":"2024-05-01T14:34:56.999+02:00"}})",
       {"n", 1714566896}, nullptr},
      {"not bound", R"({"metadata":{"creationTimestamp":"2024-05-01T12:34:56Z"},"spec":{}})", {"", 1714566896}, nullptr},
      {"no spec", R"({"metadata":{"creationTimestamp":"1970-01-01T00:00:00Z"}})", {"", 0}, nullptr},
      {"repeated objects read on top of each other, repeated fields replaced",
       R"({"metadata":{"creationTimestamp":"2024-05-01T12:34:56Z"},"spec":{"nodeName":"a"},"metadata":{"name":"x"},)"
       R"("spec":{"nodeName":"b","nodeName":"c"},"metadata":null,"spec":{}})",
       {"c", 1714566896}, nullptr},
      {"a null nodeName after one", R"({"spec":{"nodeName":"a","nodeName":null},"metadata":{"creationTimestamp":"1970-01-01T00:00:00Z"}})",
       {"", 0}, nullptr},
      {"a null timestamp after one", R"({"metadata":{"creationTimestamp":"2024-05-01T12:34:56Z","creationTimestamp":null}})", {},
       "failed to decode pod: metadata.creationTimestamp: missing"},
      {"timestamp missing", R"({"metadata":{"name":"x"},"spec":{"nodeName":"n"}})", {},
       "failed to decode pod: metadata.creationTimestamp: missing"},
      {"timestamp null", R"({"metadata":{"creationTimestamp":null}})", {},
       "failed to decode pod: metadata.creationTimestamp: missing"},
      {"timestamp not a time", R"({"metadata":{"creationTimestamp":"s3cr3t-t0ken"}})", {},
       "failed to decode pod: metadata.creationTimestamp: not an RFC 3339 time"},
      {"timestamp a number", R"({"metadata":{"creationTimestamp":1714566896}})", {},
       "failed to decode pod: metadata.creationTimestamp: unexpected JSON type"},
      {"nodeName a number", R"({"metadata":{"creationTimestamp":"2024-05-01T12:34:56Z"},"spec":{"nodeName":1}})", {},
       "failed to decode pod: spec.nodeName: unexpected JSON type"},
      {"spec an array", R"({"metadata":{"creationTimestamp":"2024-05-01T12:34:56Z"},"spec":[]})", {},
       "failed to decode pod: spec: unexpected JSON type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [pod, err] = decodePod(c.body);
    if (c.error == nullptr) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(pod.nodeName, c.want.nodeName);
      EXPECT_EQ(pod.creationTime, c.want.creationTime);
    } else {
      // Compares the complete message, prefix and member path included, so a change of wording in
      // the pod decoder has to be made in these rows too.
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

// The list and its items both have a metadata object with a resourceVersion, and the values differ
// (120 against 100 and 110), so reading one at the wrong level would show. The items also vary the
// order of their members, and the first has a label called "name" that must not replace "a".
TEST(DecodeNodeListPage, NamesVersionsAndContinue) {
  auto [page, err] = decodeNodeListPage(
      R"({"kind":"NodeList","apiVersion":"v1","metadata":{"resourceVersion":"120","continue":"eyJ2IjoxfQ=="},)"
      R"("items":[{"metadata":{"name":"a","resourceVersion":"100","labels":{"name":"z"}},"status":{"conditions":[]}},)"
      R"({"status":{},"metadata":{"resourceVersion":"110","name":"b"}}]})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(page.resourceVersion, "120");
  EXPECT_EQ(page.continueToken, "eyJ2IjoxfQ==");
  // Has to be an ASSERT, since the lines below index the items and would read past the end of a
  // shorter vector.
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0].name, "a");
  EXPECT_EQ(page.items[0].resourceVersion, "100");
  EXPECT_EQ(page.items[1].name, "b");
  EXPECT_EQ(page.items[1].resourceVersion, "110");

  auto [last, lastErr] = decodeNodeListPage(R"({"metadata":{"resourceVersion":"7"},"items":[]})");
  ASSERT_FALSE(lastErr);
  EXPECT_EQ(last.resourceVersion, "7");
  // A list without a continue member gives an empty token, not an error.
  EXPECT_EQ(last.continueToken, "");

  // A repeated metadata object is read on top of the earlier one.
  auto [again, againErr] = decodeNodeListPage(
      R"({"metadata":{"resourceVersion":"1","continue":"c"},"items":[],"metadata":{"resourceVersion":"2"}})");
  ASSERT_FALSE(againErr) << againErr.message();
  EXPECT_EQ(again.resourceVersion, "2");
  // The second metadata object has no continue member, so the token "c" from the first one must
  // survive while resourceVersion moves from 1 to 2.
  EXPECT_EQ(again.continueToken, "c");

  auto [bad, badErr] = decodeNodeListPage(R"({"metadata":{"resourceVersion":7},"items":[]})");
  EXPECT_EQ(badErr.message(), "failed to decode node list: metadata.resourceVersion: unexpected JSON type");
}

// The decoder returns an optional and no error text, so a body that is not a well-formed failure
// Status simply yields no value. It needs kind "Status" and status "Failure" together, as well as
// a numeric code where one is given: the rows with "Success", with no kind, with kind "Pod" and
// with the code "404" as a string must all come back empty.
TEST(DecodeFailureStatus, OnlyFailureStatusObjects) {
  auto full = decodeFailureStatus(
      R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
      R"("message":"Timeout: Too large resource version: 20, current: 10","reason":"Timeout",)"
      R"("details":{"causes":[{"reason":"ResourceVersionTooLarge","message":"Too large resource version"},{"message":"second"}],"retryAfterSeconds":1},"code":504})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->message, "Timeout: Too large resource version: 20, current: 10");
  EXPECT_EQ(full->reason, "Timeout");
  EXPECT_EQ(full->code, 504);
  ASSERT_EQ(full->causes.size(), 2u);
  // The JSON member called "reason" inside a cause is stored in the field named type, unlike the
  // top-level reason, which keeps its name. A cause without it, like the second one here, still
  // gets an entry, with an empty type.
  EXPECT_EQ(full->causes[0].type, "ResourceVersionTooLarge");
  EXPECT_EQ(full->causes[0].message, "Too large resource version");
  EXPECT_EQ(full->causes[1].type, "");
  EXPECT_EQ(full->causes[1].message, "second");

  const char* notFailures[] = {
      R"({"kind":"Status","apiVersion":"v1","status":"Success","code":200})",
      R"({"apiVersion":"v1","status":"Failure","message":"no kind"})",
      R"({"kind":"Pod","status":"Failure","message":"not a status"})",
      R"({"kind":"Status","status":"Failure","code":"404"})",
      R"({"kind":"Status","status":"Failure","message":"cut off)",
      "<html><head><title>502 Bad Gateway</title></head></html>",
      "",
      "404 page not found\n",
  };
  // The last four of these bodies are not complete JSON documents: a cut-off Status, an HTML page,
  // an empty body and plain text. They must give no value, just like well-formed objects of the
  // wrong sort.
  for (const char* body : notFailures) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodeFailureStatus(body).has_value());
  }
}

// In rows that expect an error, type and node are fillers and are not compared. An unknown type
// has its own message without the decoding prefix, and a missing or null type is reported as "". A
// null object counts as missing when no object was given before it, but after a real one it
// changes nothing. The cut-off row is 50 bytes long and lacks the outermost closing brace, so the
// error names byte 50, the end of the text.
TEST(DecodeWatchEvent, TypesAndObjects) {
  struct Case {
    const char* line;
    WatchEventType type;
    NodeMeta node;
    const char* error;  // whole error text, or nullptr
  } cases[] = {
      {R"({"type":"ADDED","object":{"kind":"Node","metadata":{"name":"a","resourceVersion":"5"},"status":{"conditions":[]}}})",
       WatchEventType::Added, {"a", "5"}, nullptr},
      {R"({"object":{"metadata":{"resourceVersion":"6","name":"a"}},"type":"MODIFIED"})",
       WatchEventType::Modified, {"a", "6"}, nullptr},
      {R"({"type":"DELETED","object":{"metadata":{"name":"a","resourceVersion":"7"}}})",
       WatchEventType::Deleted, {"a", "7"}, nullptr},
      {R"({"type":"BOOKMARK","object":{"kind":"Node","metadata":{"resourceVersion":"8","annotations":{"k8s.io/initial-events-end":"true"}}}})",
       WatchEventType::Bookmark, {"", "8"}, nullptr},
      {R"({"type":"FOO","object":{}})", WatchEventType::Added, {}, R"(unknown watch event type "FOO")"},
      {R"({"object":{"metadata":{"name":"a"}}})", WatchEventType::Added, {}, R"(unknown watch event type "")"},
      {R"({"type":"ADDED"})", WatchEventType::Added, {}, "failed to decode watch event: object: missing"},
      {R"({"type":"ADDED","object":null})", WatchEventType::Added, {}, "failed to decode watch event: object: missing"},
      {R"({"type":"ADDED","object":{"metadata":{"name":["s3cr3t-t0ken"]}}})", WatchEventType::Added, {},
       "failed to decode watch event: object.metadata.name: unexpected JSON type"},
      {R"({"type":7,"object":{}})", WatchEventType::Added, {}, "failed to decode watch event: type: unexpected JSON type"},
      // Repeated members: the last type counts, objects are read on top of each other.
      {R"({"type":"ADDED","type":"DELETED","object":{"metadata":{"name":"a","resourceVersion":"7"}}})",
       WatchEventType::Deleted, {"a", "7"}, nullptr},
      {R"({"type":"ADDED","object":{"metadata":{"name":"a"}},"type":"FOO"})", WatchEventType::Added, {},
       R"(unknown watch event type "FOO")"},
      {R"({"type":"ADDED","object":{},"type":null})", WatchEventType::Added, {}, R"(unknown watch event type "")"},
      {R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"5"}},"object":{"metadata":{"resourceVersion":"6"}}})",
       WatchEventType::Added, {"a", "6"}, nullptr},
      {R"({"type":"MODIFIED","object":{"metadata":{"name":"a","name":null,"resourceVersion":"5"}},"object":null})",
       WatchEventType::Modified, {"", "5"}, nullptr},
      {R"({"object":{"metadata":{"name":"a"}},"type":"ADDED","object":{"metadata":{"resourceVersion":"9"}}})",
       WatchEventType::Added, {"a", "9"}, nullptr},
      {R"({"type":"ADDED","object":null,"object":null})", WatchEventType::Added, {},
       "failed to decode watch event: object: missing"},
      {R"({"type":"ADDED","object":{"metadata":{"name":"a"}})", WatchEventType::Added, {},
       "failed to decode watch event: object: the JSON document ends early at byte 50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [event, err] = decodeWatchEvent(c.line);
    if (c.error == nullptr) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(event.type, c.type);
      EXPECT_EQ(event.node.name, c.node.name);
      EXPECT_EQ(event.node.resourceVersion, c.node.resourceVersion);
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }

  // ERROR events carry a Status, also when the type comes last or replaces
  // another: the object is then read again as one.
  const std::string status =
      R"({"kind":"Status","apiVersion":"v1","metadata":{"name":"n","resourceVersion":"3"},"status":"Failure",)"
      R"json("message":"too old resource version: 5 (10)","reason":"Expired","code":410})json";
  // The four lines put the type before the object, after it, in place of an earlier type, and
  // around two objects. In the fourth, the first object has code 500 and message "m", and then the
  // type goes from ERROR to ADDED and back; the result must still be the second object's 410 and
  // its message. The order of members in a line therefore may not affect how the object is
  // understood.
  for (const std::string& line : {R"({"type":"ERROR","object":)" + status + "}",
                                  R"({"object":)" + status + R"(,"type":"ERROR"})",
                                  R"({"type":"ADDED","object":)" + status + R"(,"type":"ERROR"})",
                                  R"({"type":"ERROR","object":{"code":500,"message":"m"},"type":"ADDED","type":"ERROR","object":)" +
                                      status + "}"}) {
    SCOPED_TRACE(line);
    auto [error, err] = decodeWatchEvent(line);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(error.type, WatchEventType::Error);
    EXPECT_EQ(error.error.code, 410);
    EXPECT_EQ(error.error.reason, "Expired");
    EXPECT_EQ(error.error.message, "too old resource version: 5 (10)");
  }
  // ... and a Status read first as a node's object is a node's object at last.
  auto [node, nodeErr] = decodeWatchEvent(R"({"type":"ERROR","object":)" + status + R"(,"type":"MODIFIED"})");
  ASSERT_FALSE(nodeErr) << nodeErr.message();
  EXPECT_EQ(node.type, WatchEventType::Modified);
  EXPECT_EQ(node.node.name, "n");
  EXPECT_EQ(node.node.resourceVersion, "3");
  // The object was first read as an error with code 410, before the type turned into MODIFIED.
  // Once the event is a node's, that code must not linger, so it is back to 0.
  EXPECT_EQ(node.error.code, 0);
}

// A body cut anywhere short of its end must be an error, never a shorter
// answer: the cut may fall in a part that the decoder otherwise skips.
TEST(Decoders, EveryTruncationIsAnError) {
  // Each body has members after, or next to, the ones that its decoder returns, such as taints or
  // phase, so that many cuts fall in skipped text. A body must end with its closing brace: with a
  // space or newline after it, the prefix without that character would be a complete document and
  // would rightly decode.
  struct Case {
    const char* name;
    std::string body;
    std::function<bool(std::string_view)> fails;
  } cases[] = {
      {"node list",
       R"({"kind":"NodeList","items":[{"metadata":{"name":"a"},"status":{"conditions":[{"type":"Ready","status":"True"}]}}],"metadata":{"resourceVersion":"1"}})",
       [](std::string_view b) { return bool(nodeStatuses(b).err); }},
      {"node list page",
       R"({"items":[{"metadata":{"name":"a","resourceVersion":"1"},"spec":{"taints":[{"key":"k"}]}}],"metadata":{"continue":"c"}})",
       [](std::string_view b) { return bool(decodeNodeListPage(b).err); }},
      {"namespace list", R"({"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}],"kind":"NamespaceList"})",
       [](std::string_view b) { return bool(decodeNamespaceNames(b).err); }},
      {"pod", R"({"metadata":{"creationTimestamp":"2024-05-01T12:34:56Z"},"spec":{"nodeName":"n"},"status":{"phase":"Running"}})",
       [](std::string_view b) { return bool(decodePod(b).err); }},
      {"watch event", R"({"type":"MODIFIED","object":{"metadata":{"name":"a","resourceVersion":"2"},"status":{}}})",
       [](std::string_view b) { return bool(decodeWatchEvent(b).err); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The uncut body must decode first. If it failed by itself, every cut below would fail as well
    // and prove nothing.
    ASSERT_FALSE(c.fails(c.body));
    // Runs from the empty body up to one byte short of the full length, so the full body is not
    // among the cuts. A failure prints the length at which a shortened body was accepted.
    for (size_t len = 0; len < c.body.size(); ++len) {
      EXPECT_TRUE(c.fails(std::string_view(c.body).substr(0, len))) << "cut at " << len;
    }
  }
}

}  // namespace

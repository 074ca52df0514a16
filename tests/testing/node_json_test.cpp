// The realistic generator feeds the benchmarks and the simulated cluster: its
// output must be valid JSON of the promised shape and size, or every figure
// measured on it is meaningless.
#include "testing/node_json.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

namespace {

// Each pass overwrites the previous value, so the last array entry wins and an empty array gives
// an empty string. The result is copied because the view points into the parser's storage, which
// the next parse reuses.
std::string lastConditionStatus(simdjson::dom::element node) {
  simdjson::dom::array conds = node["status"]["conditions"].get_array();
  std::string_view last;
  for (auto c : conds) last = c["status"].get_string().value();
  return std::string(last);
}

TEST(RealisticNodeJson, ValidSizedAndReadyLast) {
  simdjson::dom::parser parser;
  for (int index : {0, 1, 255, 4999, 65537}) {
    for (bool ready : {true, false}) {
      SCOPED_TRACE(testing::Message() << "index " << index << " ready " << ready);
      std::string json = fake::realisticNodeJson(index, ready, 42);
      // Both bounds are inclusive: 10240 to 15360 bytes.
      EXPECT_GE(json.size(), 10u * 1024);
      EXPECT_LE(json.size(), 15u * 1024);
      simdjson::dom::element node;
      // ASSERT rather than EXPECT, since everything below reads from node, which is only usable
      // after a successful parse.
      ASSERT_EQ(parser.parse(json).get(node), simdjson::SUCCESS);
      EXPECT_EQ(std::string_view(node["kind"]), "Node");
      EXPECT_EQ(std::string_view(node["metadata"]["name"]), fake::realisticNodeName(index));
      EXPECT_EQ(std::string_view(node["metadata"]["resourceVersion"]), "42");
      simdjson::dom::array conds = node["status"]["conditions"].get_array();
      EXPECT_EQ(conds.size(), 5u);
      std::string_view lastType;
      for (auto c : conds) lastType = c["type"].get_string().value();
      EXPECT_EQ(lastType, "Ready");
      EXPECT_EQ(lastConditionStatus(node), ready ? "True" : "False");
      // The annotation holding JSON text must decode back to JSON.
      std::string_view applied = node["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"];
      // A second parser is needed because parsing again with the first would invalidate node and
      // the applied view, both of which live in its buffers.
      simdjson::dom::parser inner;
      simdjson::dom::element appliedDoc;
      EXPECT_EQ(inner.parse(std::string(applied)).get(appliedDoc), simdjson::SUCCESS);
    }
  }
  // Equal arguments must give identical bytes, and changing the index alone must change them.
  EXPECT_EQ(fake::realisticNodeJson(7, true, 1), fake::realisticNodeJson(7, true, 1));
  EXPECT_NE(fake::realisticNodeJson(7, true, 1), fake::realisticNodeJson(8, true, 1));
}

TEST(RealisticNodeJson, ListMarksEveryNthNotReady) {
  // Zero for every means no node is marked. Otherwise the expected number is count divided by
  // every, rounded down: 10 nodes with every 3 give 3, not 4.
  struct Case {
    int count, every, wantNotReady;
  } cases[] = {{10, 0, 0}, {10, 3, 3}, {10, 1, 10}, {0, 2, 0}};
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " nodes, every " << c.every);
    std::string json = fake::realisticNodeListJson(c.count, c.every);
    simdjson::dom::element list;
    ASSERT_EQ(parser.parse(json).get(list), simdjson::SUCCESS);
    EXPECT_EQ(std::string_view(list["kind"]), "NodeList");
    // The list generator takes no version argument, so only its presence can be checked.
    EXPECT_FALSE(std::string_view(list["metadata"]["resourceVersion"]).empty());
    simdjson::dom::array items = list["items"].get_array();
    EXPECT_EQ(items.size(), static_cast<size_t>(c.count));
    int notReady = 0;
    for (auto item : items) {
      EXPECT_TRUE(item["kind"].error() == simdjson::NO_SUCH_FIELD);  // list items carry no type meta
      // Anything but "True" counts as not ready, including the empty string that an empty
      // conditions array yields.
      if (lastConditionStatus(item) != "True") ++notReady;
    }
    EXPECT_EQ(notReady, c.wantNotReady);
  }
}

TEST(RealisticObjects, NamespacesAndPodParse) {
  simdjson::dom::parser parser;
  simdjson::dom::element list;
  // The JSON text is a temporary, yet list stays usable: the DOM keeps its own copy in parser,
  // which must outlive it.
  ASSERT_EQ(parser.parse(fake::realisticNamespaceListJson(3)).get(list), simdjson::SUCCESS);
  EXPECT_EQ(list["items"].get_array().size(), 3u);
  EXPECT_EQ(std::string_view(list["items"].at(2)["metadata"]["name"]), fake::realisticNamespaceName(2));

  for (const char* nodeName : {"", "ip-10-16-0-1.eu-west-1.compute.internal"}) {
    simdjson::dom::parser p;
    simdjson::dom::element pod;
    ASSERT_EQ(p.parse(fake::realisticPodJson("ns-00001", "minio-pod-0", nodeName, "2024-05-01T12:00:00Z", 9))
                  .get(pod),
              simdjson::SUCCESS);
    EXPECT_EQ(std::string_view(pod["metadata"]["creationTimestamp"]), "2024-05-01T12:00:00Z");
    std::string_view bound;
    // A missing nodeName is read as empty, so the unbound case passes whether the generator omits
    // the field or writes "".
    if (pod["spec"]["nodeName"].get(bound) != simdjson::SUCCESS) bound = "";
    EXPECT_EQ(bound, nodeName);
  }
}

}  // namespace

// Hostile or broken answers from whatever sits where the API server should
// be: truncated or ill-typed JSON, huge values, deep nesting, a proxy's HTML
// page, bodies of 100 MB or without end, answers that stall, garbage on the
// watch. Each must end the call with a clear error, in bounded time and
// memory; through the built binary, the pass then does what the rules give
// for a failed call, and nothing is deleted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kube/client/kube_client.h"
#include "kube/corev1/core_v1.h"
#include "kube/http/transport.h"
#include "testing/controller_kubeconfig.h"
#include "testing/log_lines.h"
#include "testing/manual_clock.h"
#include "testing/raw_http_server.h"
#include "testing/scratch_dir.h"
#include "testing/subprocess.h"
#include "testing/wait_until.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

#ifndef POD_REBALANCER_SANITIZED
#define POD_REBALANCER_SANITIZED 0
#endif

namespace {

using testing_support::ManualClock;

using namespace std::chrono_literals;
using testing_support::RawAnswer;
using testing_support::RawHttpServer;
using testing_support::RawRoute;
using testing_support::htmlAnswer;
using testing_support::jsonAnswer;
using testing_support::waitUntil;
using Framing = RawAnswer::Framing;

const std::string kNodes = "/api/v1/nodes";
const std::string kNamespaces = "/api/v1/namespaces";
const std::string kPod = "/api/v1/namespaces/a/pods/minio-pod-0";

const std::string kProxyPage =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
    "<body><h1>Bad Gateway</h1><p>The upstream server did not answer.</p></body></html>\n";

std::string nodeJson(const std::string& name, const std::string& rv, const std::string& ready) {
  return R"({"kind":"Node","apiVersion":"v1","metadata":{"name":")" + name + R"(","resourceVersion":")" + rv +
         R"("},"status":{"conditions":[{"type":"Ready","status":")" + ready + R"("}]}})";
}

RawAnswer withBody(RawAnswer a, std::string body, std::string repeat, int64_t count, std::string tail,
                   Framing framing = Framing::Length) {
  a.body = std::move(body);
  a.repeat = std::move(repeat);
  a.repeatCount = count;
  a.tail = std::move(tail);
  a.framing = framing;
  return a;
}

enum class Call { Nodes, Namespaces, Pod, Watch };

struct HostileCase {
  std::string name;
  Call call;
  RawAnswer answer;
  std::string errorHas;  // a piece of the error text that says what went wrong
  // Read up to the node list's cap of a GiB. A sanitizer build (-O0) takes
  // minutes there, on a loaded machine more than the test's bound, and learns
  // nothing that json_stream_test's 100-byte cap does not show: it skips.
  bool readsAGiB = false;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::vector<HostileCase> hostileCases() {
  const int64_t k100MB = 100LL << 20;
  auto deep = [](int levels) {
    return R"({"kind":"NodeList","items":[{"metadata":{"name":"n","labels":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}}]}";
  };
  return {
      {"truncated JSON", Call::Nodes,
       jsonAnswer(200, R"({"kind":"NodeList","items":[{"metadata":{"name":"n1"},"status":{"conditions":[{"type":"Re)"),
       "failed to decode node list: items[0].status.conditions[0]: unterminated string"},
      {"body shorter than its length", Call::Namespaces,
       [] {
         auto a = jsonAnswer(200, R"({"kind":"NamespaceList","items":[{"metadata":{"name":"a"}},)");
         a.declaredLength = 4096;
         return a;
       }(),
       "transfer closed with 4037 bytes remaining"},
      {"items of the wrong type", Call::Nodes, jsonAnswer(200, R"({"kind":"NodeList","items":{"a":1}})"), "failed to decode node list: items: unexpected JSON type"},
      {"a name of the wrong type", Call::Namespaces,
       jsonAnswer(200, R"({"kind":"NamespaceList","items":[{"metadata":{"name":17}}]})"), "items[0].metadata.name: unexpected JSON type"},
      {"a condition status of the wrong type", Call::Nodes,
       jsonAnswer(200, R"({"kind":"NodeList","items":[{"status":{"conditions":[{"type":"Ready","status":true}]}}]})"),
       "items[0].status.conditions[0].status: unexpected JSON type"},
      {"a creation time of the wrong type", Call::Pod,
       jsonAnswer(200, R"({"kind":"Pod","metadata":{"name":"minio-pod-0","creationTimestamp":1714557600},)"
                       R"("spec":{"nodeName":"n1"}})"),
       "metadata.creationTimestamp: unexpected JSON type"},
      {"a creation time that is no time", Call::Pod,
       jsonAnswer(200, R"({"kind":"Pod","metadata":{"name":"minio-pod-0","creationTimestamp":"yesterday"},)"
                       R"("spec":{"nodeName":"n1"}})"),
       "metadata.creationTimestamp: not an RFC 3339 time"},
      {"a huge number", Call::Pod,
       jsonAnswer(200, R"({"kind":"Pod","metadata":{"name":"minio-pod-0","creationTimestamp":)" +
                           std::string(4096, '9') + R"(},"spec":{"nodeName":"n1"}})"),
       "metadata.creationTimestamp: unexpected JSON type"},
      {"a 20 MB name", Call::Pod,
       withBody(jsonAnswer(200, ""), R"({"kind":"Pod","metadata":{"creationTimestamp":"2024-05-01T10:00:00Z"},)"
                                     R"("spec":{"nodeName":")",
                "x", 20 << 20, R"("}})"),
       "spec.nodeName: string value too long"},
      {"deep nesting", Call::Nodes, jsonAnswer(200, deep(100000)), "nesting deeper than"},
      {"an HTML page with 200", Call::Namespaces, htmlAnswer(200, kProxyPage), "failed to decode namespace list: expected a JSON object"},
      {"an HTML page with 502", Call::Namespaces, htmlAnswer(502, kProxyPage), "has prevented the request from succeeding"},
      {"a 1 MB HTML page with 502", Call::Namespaces,
       withBody(htmlAnswer(502, ""), "<html><body>", "<p>upstream trouble</p>", 50000, "</body></html>"),
       "has prevented the request from succeeding"},
      {"a 100 MB pod", Call::Pod,
       withBody(jsonAnswer(200, ""),
                R"({"kind":"Pod","metadata":{"name":"minio-pod-0","creationTimestamp":"2024-05-01T10:00:00Z",)"
                R"("annotations":{"x":")",
                "a", k100MB, R"("}},"spec":{"nodeName":"n1"}})"),
       "failed to decode pod: metadata: document larger than"},
      {"a node list without end", Call::Nodes,
       withBody(jsonAnswer(200, ""), R"({"kind":"NodeList","items":[)",
                R"({"metadata":{"name":"n"},"status":{"conditions":[{"type":"Ready","status":"True"}]}},)", -1, "",
                Framing::Chunked),
       "document larger than", true},
      {"a pod without end, no framing", Call::Pod,
       withBody(jsonAnswer(200, ""), R"({"kind":"Pod","metadata":{"name":"minio-pod-0","labels":{)",
                R"("k":"v",)", -1, "", Framing::Close),
       "document larger than"},
      {"a stalled body", Call::Pod,
       [] {
         auto a = jsonAnswer(200, R"({"kind":"Pod","metadata":{"name":"minio-pod-0",)");
         a.declaredLength = 1000;
         a.stall = true;
         return a;
       }(),
       "response stalled: nothing received for 500ms"},
      {"a watch of garbage lines", Call::Watch,
       withBody(jsonAnswer(200, ""), "", "<html>not an event</html>\n", 10, "", Framing::Chunked), "failed to decode watch event: expected a JSON object"},
      {"a watch line without end", Call::Watch,
       withBody(jsonAnswer(200, ""), R"({"type":"ADDED","object":{"kind":"Node","metadata":{"name":")", "n", -1, "",
                Framing::Chunked),
       "watch event too large"},
      {"a watch event of the wrong shape", Call::Watch,
       withBody(jsonAnswer(200, ""), "", R"({"type":"ADDED","object":[1,2,3]})" "\n", 1, "", Framing::Chunked), "failed to decode watch event: object: unexpected JSON type"},
  };
}

class HostileAnswer : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileAnswer, EndsTheCallWithAClearError) {
  const HostileCase& c = GetParam();
  if (c.readsAGiB && POD_REBALANCER_SANITIZED) GTEST_SKIP() << "a GiB through a sanitizer build; the release suite reads it";
  RawHttpServer raw;
  ASSERT_TRUE(raw.start());
  RawRoute route;
  route.path = c.call == Call::Namespaces ? kNamespaces : c.call == Call::Pod ? kPod : kNodes;
  route.answer = c.answer;
  raw.route(route);

  ClientConfig config;
  config.host = raw.url();
  // Retries of a broken GET sleep on this clock, not for real.
  ManualClock clock;
  // A short stall limit, so a silent answer ends the call within the test.
  auto [client, err] = KubeClient::create(config, "hostile-test", {.clock = &clock, .readStallLimit = 500ms});
  ASSERT_FALSE(err) << err.message();
  CoreV1 api(*client);

  ApiError failure;
  size_t seen = 0;
  switch (c.call) {
    case Call::Nodes:
      failure = api.listNodes([&](const NodeFacts&) { ++seen; }, [&] { seen = 0; });
      break;
    case Call::Namespaces: {
      auto [names, e] = api.listNamespaces();
      failure = e;
      seen = names.size();
      break;
    }
    case Call::Pod: {
      auto [pod, e] = api.getPod("a", "minio-pod-0");
      failure = e;
      break;
    }
    case Call::Watch: {
      NodeWatchOptions opts;
      opts.resourceVersion = "1";
      opts.timeoutSeconds = 300;
      // Only a bound for the test itself: the stream must end on its own.
      auto until = std::chrono::steady_clock::now() + 60s;
      failure = api.watchNodes(
          opts, [&](const WatchEvent&) { return ++seen < 1000; },
          [&] { return std::chrono::steady_clock::now() > until; });
      break;
    }
  }
  raw.stop();
  EXPECT_TRUE(failure) << "the call succeeded; items seen: " << seen;
  EXPECT_FALSE(failure.message.empty());
  // An error line says what went wrong in a line, not by echoing the body.
  EXPECT_LT(failure.message.size(), 2048u) << failure.message.substr(0, 300);
  if (!c.errorHas.empty()) {
    EXPECT_NE(failure.message.find(c.errorHas), std::string::npos) << failure.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileAnswer, testing::ValuesIn(hostileCases()), [](const auto& info) {
  std::string name;
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// The built binary against a raw server that plays a small cluster: the
// node watch lists node-1 and node-2 (both Ready) and gets one MODIFIED
// event, which runs one pass; the pass meets the hostile answer. Namespace b
// holds a managed pod on node-1. Were a's broken pod taken for a pod on
// node-1, the pass would count two there, over a share of one, and delete.
struct BinaryRun {
  testing_support::ScratchDir scratch{"hostile"};
  const std::string dir = scratch.path();
  RawHttpServer raw;
  std::unique_ptr<testing_support::Child> child;

  ~BinaryRun() {
    child.reset();
    raw.stop();
  }

  void serveCluster() {
    RawRoute list;
    list.path = kNodes;
    list.queryContains = "resourceVersion=";
    list.answer = jsonAnswer(200, R"({"kind":"NodeList","apiVersion":"v1","metadata":{"resourceVersion":"1"},)"
                                  R"("items":[)" + nodeJson("node-1", "1", "True") + "," +
                                  nodeJson("node-2", "1", "True") + "]}");
    RawRoute watch = watchRoute();
    // Routes added by the case come first; these are the healthy defaults.
    RawRoute passNodes;
    passNodes.path = kNodes;
    passNodes.query = "";
    passNodes.answer = list.answer;
    RawRoute namespaces;
    namespaces.path = kNamespaces;
    namespaces.answer = jsonAnswer(
        200, R"({"kind":"NamespaceList","items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})");
    RawRoute podB;
    podB.path = "/api/v1/namespaces/b/pods/minio-pod-0";
    podB.answer = jsonAnswer(200, R"({"kind":"Pod","metadata":{"name":"minio-pod-0",)"
                                  R"("creationTimestamp":"2024-05-01T10:00:00Z"},"spec":{"nodeName":"node-1"}})");
    for (auto* r : {&watch, &list, &passNodes, &namespaces, &podB}) raw.route(*r);
  }

  // One MODIFIED event for node-1, then the stream stays open.
  static RawRoute watchRoute() {
    RawRoute watch;
    watch.path = kNodes;
    watch.queryContains = "watch=true";
    watch.answer = withBody(jsonAnswer(200, ""), "",
                            R"({"type":"MODIFIED","object":)" + nodeJson("node-1", "2", "True") + "}\n", 1, "",
                            Framing::Chunked);
    watch.answer.stall = true;
    return watch;
  }

  // Starts the next pass and holds it at its node list, unanswered: once that
  // list is asked for, the pass before has ended, and every line and request
  // so far is that pass's. The watch's stream ends cleanly, and the next
  // watch brings the same event again: a new notification.
  bool holdNextPass() {
    const size_t before = passNodeLists();
    raw.clearRoutes();
    RawRoute held;
    held.path = kNodes;
    held.query = "";
    held.answer.head = "";  // not even a status line
    held.answer.stall = true;
    raw.route(held);
    raw.route(watchRoute());
    raw.endStalls();
    return waitUntil([&] { return passNodeLists() > before; }, 60s);
  }

  void start() {
    ASSERT_TRUE(raw.start());
    std::ofstream(dir + "/kubeconfig") << testing_support::controllerKubeconfig(raw.url(), "", "");
    testing_support::RunOptions opts;
    opts.args = {"pod-rebalancer", "-kubeconfig=" + dir + "/kubeconfig", "-max-pod-cnt=0"};
    opts.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    child = std::make_unique<testing_support::Child>(POD_REBALANCER_BIN, opts);
  }

  std::vector<std::string> logLines() const {
    return testing_support::programLogLines(child->stderrSoFar());
  }

  size_t count(const std::string& method, const std::string& path) const {
    size_t n = 0;
    for (const auto& r : raw.requests()) n += r.method == method && r.path == path ? 1 : 0;
    return n;
  }
  // A pass's node list has no query; the watch's lists and watches have one.
  size_t passNodeLists() const {
    size_t n = 0;
    for (const auto& r : raw.requests()) n += r.method == "GET" && r.path == kNodes && r.query.empty() ? 1 : 0;
    return n;
  }
};

struct BinaryCase {
  std::string name;
  RawRoute hostile;
  std::vector<std::string> linePrefixes;  // the program's lines, each whole or its start
};
void PrintTo(const BinaryCase& c, std::ostream* os) { *os << c.name; }

std::vector<BinaryCase> binaryCases() {
  auto route = [](std::string path, std::optional<std::string> query, RawAnswer a) {
    RawRoute r;
    r.path = std::move(path);
    r.query = std::move(query);
    r.answer = std::move(a);
    return r;
  };
  return {
      {"node list is a proxy's 502 page", route(kNodes, "", htmlAnswer(502, kProxyPage)),
       {R"(error: Get nodes info error: an error on the server (\"<!DOCTYPE html>\\n<html><head><title>502 Bad )"
        R"(Gateway</title></head>\\n<body><h1>Bad Gateway</h1><p>The upstream server did not answer.</p></body>)"
        R"(</html>\\n\") has prevented the request from succeeding)",
        "error: Valid nodes count is zero"}},
      {"node list is an HTML page with 200", route(kNodes, "", htmlAnswer(200, kProxyPage)),
       {"error: Get nodes info error: failed to decode node list: expected a JSON object at byte 0",
        "error: Valid nodes count is zero"}},
      {"namespace list cut short",
       route(kNamespaces, std::nullopt, jsonAnswer(200, R"({"kind":"NamespaceList","items":[{"metadata":{"name":"a"}},)")),
       {"error: Get namespace list error: failed to decode namespace list: "}},
      {"pod without end",
       route(kPod, std::nullopt,
             withBody(jsonAnswer(200, ""), R"({"kind":"Pod","metadata":{"name":"minio-pod-0","labels":{)",
                      R"("k":"v",)", -1, "", Framing::Chunked)),
       {}},
      // A failed pod GET is skipped silently; the pass goes on to b.
      {"pod of 100 MB",
       route(kPod, std::nullopt,
             withBody(jsonAnswer(200, ""),
                      R"({"kind":"Pod","metadata":{"name":"minio-pod-0","creationTimestamp":"2024-05-01T10:00:01Z",)"
                      R"("annotations":{"x":")",
                      "a", 100LL << 20, R"("}},"spec":{"nodeName":"node-1"}})")),
       {}},
      {"pod that is garbage", route(kPod, std::nullopt, jsonAnswer(200, "{\"kind\":\"Pod\",\"metadata\":[")), {}},
  };
}

class HostileBinary : public testing::TestWithParam<BinaryCase> {};

TEST_P(HostileBinary, LogsTheFailureAndDeletesNothing) {
  const BinaryCase& c = GetParam();
  BinaryRun run;
  run.raw.route(c.hostile);
  run.serveCluster();
  run.start();
  if (HasFatalFailure()) return;
  // The pass is over once the last thing it asks for has been asked:
  // the pod in b, or the answer the case breaks.
  bool censusRuns = c.linePrefixes.empty();
  std::string last = censusRuns ? "/api/v1/namespaces/b/pods/minio-pod-0" : c.hostile.path;
  ASSERT_TRUE(waitUntil([&] { return run.count("GET", last) > 0; }, 60s)) << run.child->stderrSoFar();
  ASSERT_TRUE(waitUntil([&] { return run.logLines().size() >= c.linePrefixes.size(); }, 60s))
      << run.child->stderrSoFar().substr(0, 4000);
  // Anything that should not come would have come before the next pass.
  ASSERT_TRUE(run.holdNextPass()) << run.child->stderrSoFar().substr(0, 4000);

  auto lines = run.logLines();
  ASSERT_EQ(lines.size(), c.linePrefixes.size()) << run.child->stderrSoFar().substr(0, 4000);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(c.linePrefixes[i], 0), 0u) << lines[i];
    EXPECT_LT(lines[i].size(), 2048u) << "the line echoes the body";
  }
  for (const auto& r : run.raw.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  EXPECT_FALSE(run.child->wait(0ms).has_value()) << run.child->stderrSoFar().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileBinary, testing::ValuesIn(binaryCases()), [](const auto& info) {
  std::string name;
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

}  // namespace

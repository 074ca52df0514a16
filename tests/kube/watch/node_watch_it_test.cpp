// The node watch through the real client against the fake API server over
// HTTP on loopback: the requests it makes and what it delivers.
#include "kube/watch/node_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kube/client/kube_client.h"
#include "kube/corev1/core_v1.h"
#include "testing/diag_capture.h"
#include "testing/fake_api_server.h"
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
using testing_support::pumpClock;

using std::chrono::milliseconds;
using std::chrono::seconds;
using Query = std::map<std::string, std::string>;

constexpr auto kNoResync = std::chrono::hours(1000);

Query parseQuery(const std::string& raw) {
  Query out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('&', pos);
    if (end == std::string::npos) end = raw.size();
    std::string pair = raw.substr(pos, end - pos);
    size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    pos = end + 1;
  }
  return out;
}

class NodeWatchOverHttp : public ::testing::Test {
 protected:
  void SetUp() override { startServer({}); }
  void TearDown() override { watch_.reset(); }

  void startServer(fake::ServerOptions options) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy"})
      unsetenv(name);
    server_ = std::make_unique<fake::FakeApiServer>(options);
    ASSERT_TRUE(server_->start());
    ClientConfig config;
    config.host = server_->url();
    auto [client, err] = KubeClient::create(config, "pod-rebalancer");
    ASSERT_FALSE(err) << err.message();
    client_ = std::move(client);
    api_ = std::make_unique<CoreV1>(*client_);
    // One answered request shows the server is accepting: stopping it any
    // sooner can leave its listener stuck.
    auto [names, probeErr] = api_->listNamespaces();
    ASSERT_FALSE(probeErr) << probeErr.message;
  }

  void startWatch() {
    NodeWatchTuning tuning;
    tuning.random = [] { return 0.5; };
    watch_ = std::make_unique<NodeWatch>(*api_, rec_->handler(), kNoResync, clock_, tuning);
    watch_->start();
  }

  // The queries of the node lists and watches so far, oldest first.
  std::vector<Query> nodeRequests(bool watches) const {
    std::vector<Query> out;
    for (const auto& r : server_->requests()) {
      if (r.method != "GET" || r.path != "/api/v1/nodes") continue;
      Query q = parseQuery(r.query);
      if ((q.count("watch") > 0) == watches) out.push_back(q);
    }
    return out;
  }
  std::vector<Query> lists() const { return nodeRequests(false); }
  std::vector<Query> watches() const { return nodeRequests(true); }
  bool waitFor(const std::function<bool()>& pred) const {
    auto end = std::chrono::steady_clock::now() + seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }

  // Waits until the watch last asked for streams. Its request is recorded
  // before the server takes a fault for it and opens its stream, so a fault,
  // a change of history or an end set up sooner may reach that very request.
  void waitForOpenWatch() const {
    ASSERT_TRUE(server_->waitForOpenWatches(1, seconds(20))) << dump();
  }

  // Ends the open watch and waits for the next watch request.
  void endWatchAndWaitForNext() {
    waitForOpenWatch();
    const size_t before = watches().size();
    server_->endWatches();
    ASSERT_TRUE(waitFor([&] { return watches().size() > before; })) << dump();
  }

  // What happened, for a failure message.
  std::string dump() const {
    std::string out = "diagnostic lines:\n";
    for (const std::string& line : diag_.lines()) out += "  " + line + "\n";
    out += "requests:\n";
    for (const auto& r : server_->requests()) out += "  " + r.method + " " + r.path + "?" + r.query + "\n";
    return out;
  }

  DiagCapture diag_;
  ManualClock clock_;
  std::unique_ptr<Recorder> rec_ = std::make_unique<Recorder>(clock_);
  std::unique_ptr<fake::FakeApiServer> server_;
  std::unique_ptr<KubeClient> client_;
  std::unique_ptr<CoreV1> api_;
  std::unique_ptr<NodeWatch> watch_;  // declared last: stopped first
};

TEST_F(NodeWatchOverHttp, ListsFromZeroThenWatchesFromTheListAndFollowsBookmarks) {
  startServer({.bookmarkInterval = milliseconds(50)});
  server_->addNode({"n1"});
  server_->addNode({"n2"});
  const std::string listRv = server_->resourceVersion();
  startWatch();

  ASSERT_TRUE(rec_->waitForCount(2));
  ASSERT_EQ(rec_->callsFor("n1").size(), 1u);
  EXPECT_EQ(rec_->callsFor("n1")[0].rfind("add n1/", 0), 0u);
  waitForOpenWatch();
  EXPECT_EQ(lists(), (std::vector<Query>{{{"limit", "500"}, {"resourceVersion", "0"}}}));
  EXPECT_EQ(watches()[0], (Query{{"allowWatchBookmarks", "true"},
                                 {"resourceVersion", listRv},
                                 {"timeout", "7m30s"},
                                 {"timeoutSeconds", "450"},
                                 {"watch", "true"}}));

  server_->touchNode("n1");
  ASSERT_TRUE(rec_->waitForCount(3));
  EXPECT_EQ(rec_->calls()[2].rfind("update n1/", 0), 0u) << rec_->calls()[2];

  // A change the watch does not show still moves the version on, through the
  // bookmarks; the next watch starts from there, with no list in between.
  server_->addNamespace("elsewhere");
  const std::string bookmarkRv = server_->resourceVersion();
  for (int i = 0; i < 20 && watches().back()["resourceVersion"] != bookmarkRv; ++i) {
    std::this_thread::sleep_for(milliseconds(200));
    clock_.advance(seconds(2));  // not a short watch, bookmark or not
    endWatchAndWaitForNext();
  }
  EXPECT_EQ(watches().back()["resourceVersion"], bookmarkRv);
  EXPECT_EQ(lists().size(), 1u);
  EXPECT_EQ(rec_->count(), 3u);
}

TEST_F(NodeWatchOverHttp, RelistsAfterAFailedWatchAtTheLastVersionOrWithoutOneWhenTooOld) {
  // An ERROR event, and a stream cut off in the middle.
  const fake::Fault::Kind kinds[] = {fake::Fault::Kind::WatchError410,
                                     fake::Fault::Kind::CloseMidBody};
  for (fake::Fault::Kind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    watch_.reset();
    startServer({});
    server_->addNode({"n1"});
    server_->addNode({"n2"});
    const std::string listRv = server_->resourceVersion();
    rec_ = std::make_unique<Recorder>(clock_);
    startWatch();
    ASSERT_TRUE(rec_->waitForCount(2));
    waitForOpenWatch();
    ASSERT_EQ(watches().size(), 1u);

    fake::Fault fault;
    fault.method = "GET";
    fault.pathPrefix = "/api/v1/nodes";
    fault.queryContains = "watch=true";
    fault.kind = kind;
    server_->addFault(fault);
    clock_.advance(seconds(2));  // the open watch lasted long enough to be renewed at once
    endWatchAndWaitForNext();
    ASSERT_TRUE(pumpClock(clock_, [&] { return lists().size() >= 2; }, milliseconds(100)))
        << dump();
    ASSERT_TRUE(rec_->waitForCount(4));
    EXPECT_EQ(lists()[1], (Query{{"resourceVersion", listRv}}));  // the first list was one page
    EXPECT_EQ(rec_->callsFor("n1")[1].rfind("update n1/", 0), 0u);
    EXPECT_EQ(rec_->callsFor("n2")[1].rfind("update n2/", 0), 0u);

    // History the watch never saw is forgotten: the watch from our version
    // fails; when the relist at it fails too, one without a version follows at once.
    ASSERT_TRUE(waitFor([&] { return watches().size() >= 3; }));
    // Compacted only once that watch is open: compacted before, it would get
    // its 410 at once, and the relist would wait for a clock nobody moves.
    waitForOpenWatch();
    const std::string seenRv = watches().back()["resourceVersion"];
    const std::string tooOldLine = "W nodewatch: watch of *v1.Node ended with: too old";
    const size_t warnings = diag_.countContaining(tooOldLine);
    server_->addNamespace("elsewhere");
    server_->compact();
    clock_.advance(seconds(2));
    endWatchAndWaitForNext();
    ASSERT_TRUE(diag_.waitForContaining(tooOldLine, warnings + 1)) << dump();
    // The server would serve a list at an old version from newer state; one
    // that insists on that exact version is refused.
    fake::Fault tooOld;
    tooOld.method = "GET";
    tooOld.pathPrefix = "/api/v1/nodes";
    tooOld.queryContains = "resourceVersion=" + seenRv;
    tooOld.code = 410;
    tooOld.reason = "Expired";
    tooOld.message = "The resourceVersion for the provided list is too old.";
    server_->addFault(tooOld);
    ASSERT_TRUE(pumpClock(clock_, [&] { return lists().size() >= 4; }, milliseconds(100))) << dump();
    EXPECT_EQ(lists()[2], (Query{{"resourceVersion", seenRv}}));
    EXPECT_EQ(lists()[3], Query{});
    ASSERT_TRUE(rec_->waitForCount(6));
  }
}

TEST_F(NodeWatchOverHttp, RetriesWhileTheServerIsDownAndGoesOnWhenItIsBack) {
  server_->addNode({"n1"});
  server_->stop();
  startWatch();
  ASSERT_TRUE(pumpClock(clock_, [&] { return diag_.countContaining("failed to list *v1.Node") >= 2; },
                        milliseconds(200)));
  EXPECT_EQ(rec_->count(), 0u);
  for (const std::string& line : diag_.lines())
    EXPECT_EQ(line.rfind("E nodewatch: Failed to watch *v1.Node: failed to list *v1.Node: ", 0), 0u)
        << line;

  ASSERT_TRUE(server_->start());
  ASSERT_TRUE(pumpClock(clock_, [&] { return rec_->count() >= 1; }, milliseconds(200)));
  EXPECT_EQ(rec_->calls()[0].rfind("add n1/", 0), 0u);
  waitForOpenWatch();
  const std::string rv = watches().back()["resourceVersion"];

  // Down again while watching: the watch is retried, without a list, until
  // the server answers again.
  size_t failures = diag_.countContaining("Failed to watch");
  // Lines before this point are not all failures: a list that a busy machine
  // slows while the clock is pumped is traced as a slow one.
  const size_t firstNew = diag_.lines().size();
  clock_.advance(seconds(2));
  server_->stop();
  ASSERT_TRUE(pumpClock(clock_, [&] { return diag_.countContaining("Failed to watch") >= failures + 2; },
                        milliseconds(200)));
  std::vector<std::string> lines = diag_.lines();
  for (size_t i = firstNew; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("E nodewatch: Failed to watch *v1.Node: ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].find("failed to list"), std::string::npos) << lines[i];
  }
  server_->clearRequests();
  ASSERT_TRUE(server_->start());
  ASSERT_TRUE(pumpClock(clock_, [&] { return !server_->requests().empty(); }, milliseconds(200)));
  EXPECT_TRUE(lists().empty()) << dump();
  ASSERT_FALSE(watches().empty());
  EXPECT_EQ(watches()[0]["resourceVersion"], rv);
  waitForOpenWatch();
  server_->touchNode("n1");
  ASSERT_TRUE(rec_->waitForCount(2));
}

}  // namespace

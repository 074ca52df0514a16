// The fake API server, checked two ways: directly, for the behaviours our
// client and node watch lean on (paging, snapshots, watch streams, faults,
// authentication, recording), and through real Kubernetes clients run as
// black boxes, so that our own tests do not rest on our own misreading.
#include "testing/fake_api_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include "testing/control_plane_programs.h"
#include "testing/controller_kubeconfig.h"
#include "testing/fake_api_storm.h"
#include "testing/scratch_dir.h"
#include "testing/subprocess.h"
#include "testing/test_certs.h"
#include "testing/wait_until.h"

// The product's names, without their namespaces.
using namespace rebalancer;

namespace {

using fake::Condition;
using fake::Fault;
using fake::FakeApiServer;
using fake::RecordedRequest;
using fake::ServerOptions;
using namespace std::chrono_literals;

// A parsed JSON document that owns its parser.
struct Json {
  // root points into memory the parser owns, so the two live and die together. A document is read
  // by JSON pointer through the helpers below, which turn a missing or mistyped value into
  // something a failed comparison can show instead of throwing.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  bool ok = false;
  explicit Json(const std::string& text) { ok = !parser.parse(text).get(root); }
  std::string str(std::string_view pointer) const {
    std::string_view v;
    // get returns an error code, so a true condition is the failure: an absent /kind reads as a
    // marker that names /kind, not as an empty string.
    return root.at_pointer(pointer).get_string().get(v) ? "<missing " + std::string(pointer) + ">" : std::string(v);
  }
  int64_t num(std::string_view pointer) const {
    int64_t v = -1;
    return root.at_pointer(pointer).get_int64().get(v) ? -1 : v;
  }
  bool has(std::string_view pointer) const { return root.at_pointer(pointer).error() == simdjson::SUCCESS; }
  std::vector<std::string> names(std::string_view arrayPointer = "/items") const {
    std::vector<std::string> out;
    simdjson::dom::array items;
    // A missing array gives an empty list and an item without a name is left out; comparing the
    // whole list catches both.
    if (root.at_pointer(arrayPointer).get_array().get(items)) return out;
    for (auto item : items) {
      std::string_view n;
      if (!item.at_pointer("/metadata/name").get_string().get(n)) out.emplace_back(n);
    }
    return out;
  }
};

// Pieces come without their newline, and a last piece without one still counts: a\nb\n and a\nb
// both give two lines, an empty body none.
std::vector<std::string> splitLines(const std::string& body) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string::npos) nl = body.size();
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

void writeFile(const std::string& path, const std::string& text) {
  EXPECT_FALSE(testing_support::writeTextFile(path, text));
}

// What one raw HTTP exchange produced: the bytes read, and how reading ended.
struct RawExchange {
  std::string received;
  int endErrno = 0;  // 0: orderly close (EOF); ECONNRESET: reset
};

// Sends request bytes on a fresh connection and reads until the peer closes it.
RawExchange rawExchange(int port, const std::string& request) {
  // Speaks to the server over a plain socket because the tests need what an HTTP client hides: the
  // exact bytes, and whether the connection ended in an orderly close or a reset.
  RawExchange r;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each recv at 10 seconds, so a server that keeps the connection open ends up as EAGAIN
  // in endErrno and not as a hung test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // MSG_NOSIGNAL makes a closed peer an error return rather than a SIGPIPE that would end the test
  // program. A partial send counts as failure too.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    // Saved first, because close may overwrite errno.
    r.endErrno = errno;
    close(fd);
    return r;
  }
  char buf[4096];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.received.append(buf, static_cast<size_t>(n));
      continue;
    }
    r.endErrno = n == 0 ? 0 : errno;
    break;
  }
  close(fd);
  return r;
}

// Holds one server and one client for it. Tests call startServer themselves, since many need their
// own options, and shape the cluster through server_ while client_ only sees it over HTTP.
class FakeApiServerTest : public ::testing::Test {
 protected:
  void startServer(ServerOptions opts = {}) {
    // A second call replaces the server and with it the cluster, so a loop over cases starts empty
    // each time; the client is rebuilt for the new address.
    server_ = std::make_unique<FakeApiServer>(std::move(opts));
    ASSERT_TRUE(server_->start());
    client_ = std::make_unique<httplib::Client>(server_->url());
    client_->set_read_timeout(10, 0);
  }
  void addNodes(int n) {
    for (int i = 1; i <= n; ++i) server_->addNode({"n" + std::to_string(i)});
  }
  // False when no response came at all; an error status still gives a true result, so tests check
  // both.
  httplib::Result get(const std::string& target) { return client_->Get(target); }

  std::unique_ptr<FakeApiServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// ---- Lists ----

TEST_F(FakeApiServerTest, ListPagesFollowLimitContinueAndCache) {
  struct Case {
    std::string query;
    int64_t maxPageSize;
    std::vector<std::vector<std::string>> pages;
  };
  const std::vector<Case> cases = {
      {"limit=2", 0, {{"n1", "n2"}, {"n3", "n4"}, {"n5"}}},
      {"limit=500", 2, {{"n1", "n2"}, {"n3", "n4"}, {"n5"}}},
      {"limit=5", 0, {{"n1", "n2", "n3", "n4", "n5"}}},
      // Served from the cache: whole, whatever the limit.
      {"resourceVersion=0&limit=2", 0, {{"n1", "n2", "n3", "n4", "n5"}}},
      // A list without a limit is never paged.
      {"", 2, {{"n1", "n2", "n3", "n4", "n5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("query '" + c.query + "' maxPageSize " + std::to_string(c.maxPageSize));
    ServerOptions opts;
    opts.maxPageSize = c.maxPageSize;
    startServer(opts);
    addNodes(5);
    std::string firstRv, token;
    for (size_t page = 0; page < c.pages.size(); ++page) {
      std::string target = "/api/v1/nodes?" + c.query;
      // Takes the limit from the text after the first equals sign, so limit=500 gives 500. That
      // only works for cases whose query is the limit alone; the cached case starts with
      // resourceVersion but has one page and never gets here.
      if (page > 0) target = "/api/v1/nodes?limit=" + c.query.substr(c.query.find('=') + 1) + "&continue=" + token;
      auto res = get(target);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
      Json j(res->body);
      ASSERT_TRUE(j.ok);
      EXPECT_EQ(j.str("/kind"), "NodeList");
      EXPECT_EQ(j.str("/apiVersion"), "v1");
      EXPECT_EQ(j.names(), c.pages[page]);
      if (page == 0) firstRv = j.str("/metadata/resourceVersion");
      EXPECT_EQ(j.str("/metadata/resourceVersion"), firstRv);
      const bool last = page + 1 == c.pages.size();
      EXPECT_EQ(j.has("/metadata/continue"), !last);
      if (!last) {
        token = j.str("/metadata/continue");
        int64_t remaining = 0;
        // With pages of 2, 2 and 1, the first answer reports 3 items left, the second 1, and the
        // last has no continue token.
        for (size_t p = page + 1; p < c.pages.size(); ++p) remaining += static_cast<int64_t>(c.pages[p].size());
        EXPECT_EQ(j.num("/metadata/remainingItemCount"), remaining);
      }
    }
  }
}

TEST_F(FakeApiServerTest, ContinueReadsTheFirstPagesSnapshotUntilCompacted) {
  startServer();
  addNodes(4);
  auto first = get("/api/v1/nodes?limit=2");
  ASSERT_TRUE(first);
  Json page1(first->body);
  const std::string token = page1.str("/metadata/continue");
  const std::string listRv = page1.str("/metadata/resourceVersion");

  // All three changes touch nodes the first page did not show. The second page must still list n3
  // as ready and n4 as present, and leave n5 out.
  server_->setNode({"n3", "False"});
  server_->removeNode("n4");
  server_->addNode({"n5"});

  auto second = get("/api/v1/nodes?limit=2&continue=" + token);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200) << second->body;
  Json page2(second->body);
  EXPECT_EQ(page2.names(), (std::vector<std::string>{"n3", "n4"}));
  EXPECT_EQ(page2.str("/metadata/resourceVersion"), listRv);
  EXPECT_EQ(page2.str("/items/0/status/conditions/0/status"), "True") << "n3 as it was when the list began";
  EXPECT_FALSE(page2.has("/metadata/continue"));

  // Throws away the history the token refers to. Until here the old snapshot was served; from here
  // both the token and its version must answer 410.
  server_->compact();
  struct Case {
    std::string target;
    int code;
    std::string reason;
  };
  // Adding 100 gives a version the cluster has not reached, which must time out with 504 instead
  // of returning older data.
  const std::string current = server_->resourceVersion();
  const std::vector<Case> cases = {
      {"/api/v1/nodes?limit=2&continue=" + token, 410, "Expired"},
      {"/api/v1/nodes?limit=2&resourceVersion=" + listRv, 410, "Expired"},
      {"/api/v1/nodes?resourceVersion=" + std::to_string(std::stoll(current) + 100), 504, "Timeout"},
      {"/api/v1/nodes?limit=2&continue=not*base64", 400, "BadRequest"},
      {"/api/v1/nodes?limit=2&resourceVersion=5&continue=" + token, 400, "BadRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = get(c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.code);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    Json j(res->body);
    EXPECT_EQ(j.str("/kind"), "Status");
    EXPECT_EQ(j.str("/status"), "Failure");
    EXPECT_EQ(j.str("/reason"), c.reason);
    EXPECT_EQ(j.num("/code"), c.code);
  }
  // The expired token's answer offers a fresh token, and the too-new version names its cause.
  Json expired(get("/api/v1/nodes?limit=2&continue=" + token)->body);
  EXPECT_TRUE(expired.has("/metadata/continue"));
  Json tooNew(get("/api/v1/nodes?resourceVersion=" + std::to_string(std::stoll(current) + 100))->body);
  EXPECT_EQ(tooNew.str("/details/causes/0/reason"), "ResourceVersionTooLarge");
  EXPECT_EQ(tooNew.str("/details/causes/0/message"), "Too large resource version");
  // A list at a version not older than the compaction point still works.
  auto fresh = get("/api/v1/nodes?resourceVersion=" + current);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
}

// ---- Production-sized objects ----

// Large nodes are rendered once per change and old versions rendered again
// on demand: a list or watch at an older version must show that version.
TEST_F(FakeApiServerTest, RealisticObjectsShowEachVersionAsItWas) {
  startServer({.realisticObjects = true});
  addNodes(2);
  // Everything up to this version is the starting state; the single setNode below is the only node
  // change after it.
  const std::string startRv = server_->resourceVersion();

  auto one = get("/api/v1/nodes/n1");
  ASSERT_TRUE(one);
  Json node(one->body);
  ASSERT_TRUE(node.ok);
  EXPECT_GE(one->body.size(), 10000u);
  EXPECT_EQ(node.str("/kind"), "Node");
  EXPECT_EQ(node.str("/metadata/name"), "n1");
  // Ready stands at index 4 among the conditions of a realistic node, against index 0 in the small
  // ones used elsewhere.
  EXPECT_EQ(node.str("/status/conditions/4/type"), "Ready");
  EXPECT_EQ(node.str("/status/conditions/4/status"), "True");

  auto first = get("/api/v1/nodes?limit=1");
  ASSERT_TRUE(first);
  Json page1(first->body);
  // Items in a list leave out kind, while a node fetched alone or sent in a watch event has it.
  EXPECT_FALSE(page1.has("/items/0/kind"));
  server_->setNode({"n2", "False"});

  auto second = get("/api/v1/nodes?limit=1&continue=" + page1.str("/metadata/continue"));
  ASSERT_TRUE(second);
  Json page2(second->body);
  ASSERT_EQ(page2.names(), (std::vector<std::string>{"n2"}));
  EXPECT_EQ(page2.str("/items/0/status/conditions/4/status"), "True") << "n2 as it was when the list began";
  EXPECT_LE(std::stoll(page2.str("/items/0/metadata/resourceVersion")), std::stoll(startRv));
  EXPECT_GE(second->body.size(), 10000u);

  // timeoutSeconds=1 makes the server end the stream; this get returns only once the whole body
  // has been read.
  auto watch = get("/api/v1/nodes?watch=true&timeoutSeconds=1&resourceVersion=" + startRv);
  ASSERT_TRUE(watch);
  auto lines = splitLines(watch->body);
  ASSERT_EQ(lines.size(), 1u) << watch->body.substr(0, 200);
  Json event(lines[0]);
  EXPECT_EQ(event.str("/type"), "MODIFIED");
  EXPECT_EQ(event.str("/object/kind"), "Node");
  EXPECT_EQ(event.str("/object/status/conditions/4/status"), "False");
  EXPECT_EQ(event.str("/object/metadata/resourceVersion"), server_->resourceVersion());

  server_->addNamespace("a");
  server_->addPod("a", "minio-pod-0", "n1", "2024-05-01T10:00:00Z");
  Json pod(get("/api/v1/namespaces/a/pods/minio-pod-0")->body);
  EXPECT_EQ(pod.str("/spec/nodeName"), "n1");
  EXPECT_EQ(pod.str("/metadata/creationTimestamp"), "2024-05-01T10:00:00Z");
  EXPECT_TRUE(pod.has("/metadata/ownerReferences"));
  Json namespaces(get("/api/v1/namespaces")->body);
  EXPECT_EQ(namespaces.names(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(namespaces.has("/items/0/metadata/managedFields"));
}

TEST_F(FakeApiServerTest, HeartbeatStormTouchesNodesUntilStopped) {
  startServer();
  addNodes(3);
  const int64_t before = std::stoll(server_->resourceVersion());
  fake::HeartbeatStorm storm(*server_, {"n1", "n2", "n3"}, 500);
  storm.start();
  EXPECT_TRUE(testing_support::waitUntil([&] { return storm.events() >= 5; }, 10s));
  storm.stop();
  // Read after stop, so the count is final; read earlier, it could fall behind the versions
  // already handed out.
  const uint64_t events = storm.events();
  EXPECT_GE(events, 5u);
  // One resource version per event: every event reached the cluster, none twice.
  const std::string stoppedAt = server_->resourceVersion();
  EXPECT_EQ(std::stoll(stoppedAt), before + static_cast<int64_t>(events));
  // Stopped means stopped: a watch from there sees no event until the server
  // ends it, a second on, when a storm still running would have sent hundreds.
  auto watch = get("/api/v1/nodes?watch=true&timeoutSeconds=1&resourceVersion=" + stoppedAt);
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->body, "") << "stopped means stopped";
  EXPECT_EQ(storm.events(), events) << "stopped means stopped";
}

// ---- Watches ----

TEST_F(FakeApiServerTest, WatchReplaysHistoryThenEndsAfterTimeoutSeconds) {
  startServer();
  addNodes(1);
  const std::string before = server_->resourceVersion();
  server_->setNode({"n1", "False"});
  server_->addNode({"n2"});
  server_->removeNode("n1");

  struct Case {
    std::string rv;
    std::vector<std::pair<std::string, std::string>> events;  // type, node
  };
  // Starting at before replays the three changes one by one. Version 0 or none starts from the
  // present state instead, where n1 is already gone, so just n2 comes as ADDED.
  const std::vector<Case> cases = {
      {before, {{"MODIFIED", "n1"}, {"ADDED", "n2"}, {"DELETED", "n1"}}},
      {"0", {{"ADDED", "n2"}}},  // the current state as ADDED events
      {"", {{"ADDED", "n2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("resourceVersion '" + c.rv + "'");
    auto res = get("/api/v1/nodes?watch=true&timeoutSeconds=1&resourceVersion=" + c.rv);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
    ASSERT_FALSE(res->body.empty());
    EXPECT_EQ(res->body.back(), '\n');
    auto lines = splitLines(res->body);
    ASSERT_EQ(lines.size(), c.events.size()) << res->body;
    // Starts below every real version, so the first event passes and each later one must be
    // strictly newer.
    int64_t lastRv = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      Json e(lines[i]);
      ASSERT_TRUE(e.ok) << lines[i];
      EXPECT_EQ(e.str("/type"), c.events[i].first);
      EXPECT_EQ(e.str("/object/kind"), "Node");
      EXPECT_EQ(e.str("/object/apiVersion"), "v1");
      EXPECT_EQ(e.str("/object/metadata/name"), c.events[i].second);
      int64_t rv = std::stoll(e.str("/object/metadata/resourceVersion"));
      EXPECT_GT(rv, lastRv) << "resource versions rise along the stream";
      lastRv = rv;
    }
    if (c.rv == before) {
      EXPECT_EQ(std::to_string(lastRv), server_->resourceVersion());
      EXPECT_EQ(Json(lines[0]).str("/object/status/conditions/0/status"), "False");
    }
  }

  server_->compact();
  // A start version that was compacted away is reported inside the stream: the status is still
  // 200, and a single ERROR event holds the 410. The body has that line and nothing else.
  auto res = get("/api/v1/nodes?watch=1&timeoutSeconds=5&resourceVersion=" + before);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto lines = splitLines(res->body);
  ASSERT_EQ(lines.size(), 1u) << res->body;
  Json e(lines[0]);
  EXPECT_EQ(e.str("/type"), "ERROR");
  EXPECT_EQ(e.str("/object/kind"), "Status");
  EXPECT_EQ(e.num("/object/code"), 410);
  EXPECT_EQ(e.str("/object/reason"), "Expired");
  EXPECT_EQ(e.str("/object/message"), "too old resource version: " + before + " (" + server_->resourceVersion() + ")");
}

// A watch read on its own thread, its lines collected as they arrive.
class StreamReader {
 public:
  // The thread starts in the constructor body, when the mutex, the condition variable and the
  // flags are already built. It holds this, so the object must stay where it is; the strings and
  // headers are copied in because the caller's may be temporaries.
  StreamReader(const std::string& url, const std::string& target, httplib::Headers headers = {}) {
    thread_ = std::thread([this, url, target, headers] {
      httplib::Client cli(url);
      cli.set_read_timeout(30, 0);
      // Runs for each piece as it arrives, which is what lets a test see events while the stream
      // is open. Returning true keeps the transfer going.
      auto res = cli.Get(target, headers, [this](const char* data, size_t n) {
        std::lock_guard lock(mu_);
        body_.append(data, n);
        cv_.notify_all();
        return true;
      });
      std::lock_guard lock(mu_);
      // True only if the response was read to its proper end; a connection cut in the middle of
      // the chunks leaves it false. Set under the same lock as done_, so whoever sees done_ also
      // sees this.
      finishedOk_ = static_cast<bool>(res);
      done_ = true;
      cv_.notify_all();
    });
  }
  // Blocks until the stream is over, so the watch should be ended, or the server stopped, before
  // the reader goes out of scope.
  ~StreamReader() {
    if (thread_.joinable()) thread_.join();
  }
  // pred runs with mu_ held and must use only the text it is given: calling body() from it would
  // lock the mutex a second time. False means the time ran out.
  bool waitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(body_); });
  }
  bool waitDone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  bool finishedOk() {
    std::lock_guard lock(mu_);
    return finishedOk_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  bool done_ = false, finishedOk_ = false;
  std::thread thread_;
};

TEST_F(FakeApiServerTest, LiveWatchDeliversChangesAndBookmarksUntilEnded) {
  ServerOptions opts;
  opts.bookmarkInterval = 50ms;
  startServer(opts);
  addNodes(2);
  const std::string rv = server_->resourceVersion();
  // Clients that accept compression still get each event at once.
  StreamReader withBookmarks(server_->url(), "/api/v1/nodes?watch=true&allowWatchBookmarks=true&resourceVersion=" + rv,
                             {{"Accept-Encoding", "gzip, deflate, br"}});
  StreamReader without(server_->url(), "/api/v1/nodes?watch=true&resourceVersion=" + rv);
  // Both streams have to be open before the change, or it could reach them as replayed history and
  // not as a live event.
  ASSERT_TRUE(server_->waitForOpenWatches(2, 10s));
  server_->setNode({"n2", "False"});
  const std::string changed = server_->resourceVersion();

  auto sawChangeAndBookmark = [](const std::string& body) {
    return body.find("\"MODIFIED\"") != std::string::npos && body.find("\"BOOKMARK\"") != std::string::npos;
  };
  ASSERT_TRUE(withBookmarks.waitFor(sawChangeAndBookmark, 10s)) << withBookmarks.body();
  ASSERT_TRUE(without.waitFor([](const std::string& b) { return b.find("\"MODIFIED\"") != std::string::npos; }, 10s));
  // The watches were opened without timeoutSeconds, so the test has to end them.
  server_->endWatches();
  ASSERT_TRUE(withBookmarks.waitDone(10s));
  ASSERT_TRUE(without.waitDone(10s));
  EXPECT_TRUE(withBookmarks.finishedOk()) << "an ended watch closes cleanly";
  EXPECT_TRUE(without.finishedOk());

  // The stream is done, so the text no longer grows. Every line must be either a bookmark, which
  // has a kind and a version but no name, or the one change to n2.
  for (const auto& line : splitLines(withBookmarks.body())) {
    Json e(line);
    ASSERT_TRUE(e.ok) << line;
    if (e.str("/type") == "BOOKMARK") {
      EXPECT_EQ(e.str("/object/kind"), "Node");
      EXPECT_FALSE(e.has("/object/metadata/name"));
      EXPECT_GE(std::stoll(e.str("/object/metadata/resourceVersion")), std::stoll(rv));
    } else {
      EXPECT_EQ(e.str("/type"), "MODIFIED");
      EXPECT_EQ(e.str("/object/metadata/resourceVersion"), changed);
    }
  }
  EXPECT_EQ(without.body().find("BOOKMARK"), std::string::npos) << "bookmarks only when the client allows them";
}

TEST_F(FakeApiServerTest, StopEndsWatchesCleanlyAndStartServesTheSameClusterAgain) {
  startServer();
  const std::string before = server_->resourceVersion();
  addNodes(1);
  // Kept to show that the restarted server listens at the same address, which lets client_ go on
  // unchanged.
  const std::string url = server_->url();
  ASSERT_TRUE(get("/api/v1/nodes"));  // leaves an idle keep-alive connection behind
  StreamReader watch(url, "/api/v1/nodes?watch=true&resourceVersion=" + before);
  ASSERT_TRUE(watch.waitFor([](const std::string& b) { return b.find("\"ADDED\"") != std::string::npos; }, 10s));

  server_->stop();
  ASSERT_TRUE(watch.waitDone(10s));
  EXPECT_TRUE(watch.finishedOk()) << "the stream ends with its last chunk";
  EXPECT_FALSE(get("/api/v1/nodes")) << "nobody listens while stopped";

  // The cluster outlives the listener: it can be changed while stopped, and the next start serves
  // both nodes.
  server_->addNode({"n2"});
  ASSERT_TRUE(server_->start());
  EXPECT_EQ(server_->url(), url);
  auto res = get("/api/v1/nodes");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json(res->body).names(), (std::vector<std::string>{"n1", "n2"}));
}

// ---- Faults ----

TEST_F(FakeApiServerTest, FaultsAnswerInPlaceOfTheServer) {
  struct Case {
    std::string name;
    Fault fault;
    std::string target;
    // Runs on the first, faulted answer. An ASSERT in it leaves only the lambda, and the loop goes
    // on with the repeated request.
    std::function<void(const httplib::Result&)> check;
  };
  // An empty reason lets the server pick one by code, as 429 gives TooManyRequests. retryAfter
  // appears both as the header and as a number in details; nullopt leaves the header out.
  auto statusFault = [](int code, std::string reason, std::optional<std::string> retryAfter) {
    Fault f;
    f.kind = Fault::Kind::Status;
    f.code = code;
    f.reason = std::move(reason);
    f.retryAfter = std::move(retryAfter);
    return f;
  };
  auto watchFault = [](Fault::Kind k) {
    Fault f;
    f.kind = k;
    return f;
  };
  const std::vector<Case> cases = {
      {"429 with Retry-After", statusFault(429, "", "2"), "/api/v1/nodes",
       [](const httplib::Result& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 429);
         EXPECT_EQ(r->get_header_value("Retry-After"), "2");
         Json j(r->body);
         EXPECT_EQ(j.str("/reason"), "TooManyRequests");
         EXPECT_EQ(j.num("/details/retryAfterSeconds"), 2);
       }},
      {"503 without Retry-After", statusFault(503, "ServiceUnavailable", std::nullopt), "/api/v1/namespaces",
       [](const httplib::Result& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 503);
         EXPECT_FALSE(r->has_header("Retry-After"));
         EXPECT_EQ(Json(r->body).str("/reason"), "ServiceUnavailable");
       }},
      {"watch 410 event", watchFault(Fault::Kind::WatchError410), "/api/v1/nodes?watch=true&resourceVersion=1000",
       [](const httplib::Result& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 200);
         auto lines = splitLines(r->body);
         ASSERT_EQ(lines.size(), 1u);
         Json e(lines[0]);
         EXPECT_EQ(e.str("/type"), "ERROR");
         EXPECT_EQ(e.num("/object/code"), 410);
         EXPECT_EQ(e.str("/object/reason"), "Expired");
       }},
      {"watch ends early", watchFault(Fault::Kind::WatchEndEarly), "/api/v1/nodes?watch=true",
       [](const httplib::Result& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 200);
         EXPECT_EQ(r->body, "");
       }},
      {"watch garbage", watchFault(Fault::Kind::WatchGarbage), "/api/v1/nodes?watch=true",
       [](const httplib::Result& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 200);
         EXPECT_FALSE(Json(r->body).ok);
       }},
      {"delay, then the normal answer", [] {
         Fault f;
         f.kind = Fault::Kind::Delay;
         f.delay = 50ms;
         return f;
       }(),
       "/api/v1/nodes",
       [](const httplib::Result& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 200);
         EXPECT_EQ(Json(r->body).names(), (std::vector<std::string>{"n1"}));
       }},
  };
  startServer();
  addNodes(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a fault an earlier case may have left unused, so that it cannot answer in this one.
    server_->clearFaults();
    server_->addFault(c.fault);
    c.check(get(c.target));
    // Consumed: the same request is answered normally now.
    auto again = get(c.target.find("watch") != std::string::npos ? "/api/v1/nodes?watch=true&timeoutSeconds=1"
                                                                  : c.target);
    // The repeated watch asks for timeoutSeconds=1, since a healthy watch could otherwise stay
    // open past the client's read timeout.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
}

TEST_F(FakeApiServerTest, ReleasingLetsAHeldRequestGoOn) {
  startServer();
  addNodes(1);
  // The releaser waits for the list of requests to be non-empty, so it has to start empty.
  server_->clearRequests();
  Fault hold;
  hold.kind = Fault::Kind::Delay;
  hold.delay = 1h;  // far past the client's read timeout: only the release can answer in time
  server_->addFault(hold);
  // A second thread is needed because get blocks this one until the held answer comes.
  std::thread releaser([&] {
    // Releasing before the request has arrived might free nothing, so its record is awaited first.
    server_->waitForRequests([](const auto& reqs) { return !reqs.empty(); }, 10s);
    EXPECT_FALSE(server_->waitForAnswered(0ms)) << "a held request is recorded, not answered";
    server_->releaseDelayed();
  });
  auto res = get("/api/v1/nodes");
  // Joined before the first ASSERT: returning with a thread still joinable would end the program.
  releaser.join();
  ASSERT_TRUE(res) << "still held when the client gave up";
  EXPECT_EQ(Json(res->body).names(), (std::vector<std::string>{"n1"}));
  EXPECT_TRUE(server_->waitForAnswered(0ms));
}

TEST_F(FakeApiServerTest, FaultsMatchByMethodPathQueryAndCount) {
  startServer();
  addNodes(1);
  server_->addNamespace("a");
  server_->addNamespace("b");
  server_->addPod("a", "minio-pod-0", "n1", "2024-05-01T10:00:00Z");
  server_->addPod("b", "minio-pod-0", "n1", "2024-05-01T10:00:00Z");
  // Matches on method and path together, and its kind is left at the default, which answers with a
  // status. The trailing slash in the prefix ties it to single pods in b.
  Fault forbidden;
  forbidden.method = "GET";
  forbidden.pathPrefix = "/api/v1/namespaces/b/pods/";
  forbidden.code = 403;
  forbidden.reason = "Forbidden";
  forbidden.times = 2;
  server_->addFault(forbidden);
  Fault watchOnly;
  // No path is given; the kind alone limits this fault to watches.
  watchOnly.kind = Fault::Kind::WatchEndEarly;
  watchOnly.times = -1;
  server_->addFault(watchOnly);

  struct Step {
    std::string method, target;
    int status;
  };
  // Order counts, because each match uses up one of the two answers: steps 2 and 4 spend them,
  // step 5 goes through. Reading the pod in a and the nodes list spends none, or step 4 would
  // already get 200.
  const std::vector<Step> steps = {
      {"GET", "/api/v1/namespaces/a/pods/minio-pod-0", 200},
      {"GET", "/api/v1/namespaces/b/pods/minio-pod-0", 403},
      {"GET", "/api/v1/nodes", 200},  // a watch fault leaves lists alone
      {"GET", "/api/v1/namespaces/b/pods/minio-pod-0", 403},
      {"GET", "/api/v1/namespaces/b/pods/minio-pod-0", 200},  // used up after two
      {"DELETE", "/api/v1/namespaces/b/pods/minio-pod-0", 200},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.target);
    auto res = s.method == "GET" ? get(s.target) : client_->Delete(s.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, s.status);
  }
  for (int i = 0; i < 2; ++i) {  // times -1: for ever
    auto res = get("/api/v1/nodes?watch=true&timeoutSeconds=5");
    ASSERT_TRUE(res);
    // n1 exists, so a healthy watch without a version would start with its ADDED event; an empty
    // body shows the fault at work.
    EXPECT_EQ(res->body, "");
  }
}

TEST_F(FakeApiServerTest, ConnectionFaultsBreakTheTransport) {
  startServer();
  addNodes(3);
  const std::string request = "GET /api/v1/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  Fault reset;
  reset.kind = Fault::Kind::Reset;
  server_->addFault(reset);
  RawExchange r = rawExchange(server_->port(), request);
  EXPECT_EQ(r.received, "");
  EXPECT_EQ(r.endErrno, ECONNRESET);

  Fault cut;
  cut.kind = Fault::Kind::CloseMidBody;
  server_->addFault(cut);
  r = rawExchange(server_->port(), request);
  // The close itself is orderly; only the announced length gives the cut away.
  EXPECT_EQ(r.endErrno, 0);
  size_t headerEnd = r.received.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos) << r.received;
  size_t lengthAt = r.received.find("Content-Length: ");
  ASSERT_NE(lengthAt, std::string::npos);
  // 16 skips the text "Content-Length: ", and stoul stops at the carriage return after the digits.
  size_t announced = std::stoul(r.received.substr(lengthAt + 16));
  size_t got = r.received.size() - headerEnd - 4;
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, announced);

  // A watch cut mid-stream: events, then no terminating chunk.
  cut.queryContains = "watch=true";
  // Same fault, now limited to watches by the query. A complete chunked body would end in a chunk
  // of length 0, and that must be absent here.
  server_->addFault(cut);
  r = rawExchange(server_->port(), "GET /api/v1/nodes?watch=true HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(r.received.find("\"ADDED\""), std::string::npos);
  EXPECT_EQ(r.received.find("\r\n0\r\n\r\n"), std::string::npos) << r.received;

  // Undisturbed afterwards.
  auto ok = get("/api/v1/nodes");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// ---- Pods, recording, routing ----

TEST_F(FakeApiServerTest, PodsAreReadDeletedAndRecorded) {
  startServer();
  addNodes(1);
  // The space makes the path differ between its encoded and its decoded form, which the recorded
  // request is checked for below.
  server_->addNamespace("team a");
  server_->addPod("team a", "minio-pod-0", "n1", "2024-05-01T10:00:00Z");
  // An empty node name means not scheduled: no nodeName field, and phase Pending.
  server_->addPod("team a", "unbound", "", "2024-05-01T11:00:00Z");
  std::vector<std::pair<std::string, std::string>> deleted;
  server_->onPodDeleted([&](const std::string& ns, const std::string& name) {
    deleted.emplace_back(ns, name);
    server_->addNamespace("after-delete");  // the hook may call back into the server
  });

  auto pod = get("/api/v1/namespaces/team%20a/pods/minio-pod-0");
  ASSERT_TRUE(pod);
  ASSERT_EQ(pod->status, 200);
  Json p(pod->body);
  EXPECT_EQ(p.str("/kind"), "Pod");
  EXPECT_EQ(p.str("/metadata/namespace"), "team a");
  EXPECT_EQ(p.str("/metadata/creationTimestamp"), "2024-05-01T10:00:00Z");
  EXPECT_EQ(p.str("/spec/nodeName"), "n1");
  EXPECT_EQ(p.str("/status/phase"), "Running");
  Json unbound(get("/api/v1/namespaces/team%20a/pods/unbound")->body);
  EXPECT_FALSE(unbound.has("/spec/nodeName"));
  EXPECT_EQ(unbound.str("/status/phase"), "Pending");

  const std::string deleteOptions = "{\"kind\":\"DeleteOptions\",\"apiVersion\":\"v1\"}\n";
  auto del = client_->Delete("/api/v1/namespaces/team%20a/pods/minio-pod-0", deleteOptions, "application/json");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(Json(del->body).str("/metadata/name"), "minio-pod-0");
  EXPECT_TRUE(Json(del->body).has("/metadata/deletionTimestamp"));
  // The pod is gone at once, although the answer still shows it, with a deletion time.
  EXPECT_FALSE(server_->hasPod("team a", "minio-pod-0"));
  EXPECT_EQ(deleted, (std::vector<std::pair<std::string, std::string>>{{"team a", "minio-pod-0"}}));

  struct Case {
    std::string method, target;
    int status;
    std::string reason, message;
  };
  // The first two rows ask for the pod deleted above, so they rely on that delete having gone
  // through. Wrong namespace and wrong pod give the same message; an unknown path and an
  // unsupported method have their own.
  const std::vector<Case> cases = {
      {"DELETE", "/api/v1/namespaces/team%20a/pods/minio-pod-0", 404, "NotFound", "pods \"minio-pod-0\" not found"},
      {"GET", "/api/v1/namespaces/team%20a/pods/minio-pod-0", 404, "NotFound", "pods \"minio-pod-0\" not found"},
      {"GET", "/api/v1/namespaces/nowhere/pods/minio-pod-0", 404, "NotFound", "pods \"minio-pod-0\" not found"},
      {"GET", "/api/v1/widgets", 404, "NotFound", "the server could not find the requested resource"},
      {"POST", "/api/v1/nodes", 405, "MethodNotAllowed",
       "the server does not allow this method on the requested resource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = c.method == "GET"      ? get(c.target)
               : c.method == "DELETE" ? client_->Delete(c.target)
                                      : client_->Post(c.target, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    Json j(res->body);
    EXPECT_EQ(j.str("/kind"), "Status");
    EXPECT_EQ(j.str("/reason"), c.reason);
    EXPECT_EQ(j.str("/message"), c.message);
  }

  auto reqs = server_->requests();
  // Finds the earliest DELETE, the one sent with options; the loop above sent another without a
  // body.
  auto it = std::find_if(reqs.begin(), reqs.end(), [](const RecordedRequest& r) { return r.method == "DELETE"; });
  ASSERT_NE(it, reqs.end());
  EXPECT_EQ(it->path, "/api/v1/namespaces/team a/pods/minio-pod-0");
  EXPECT_EQ(it->rawPath, "/api/v1/namespaces/team%20a/pods/minio-pod-0");
  EXPECT_EQ(it->body, deleteOptions);
  ASSERT_EQ(it->headers.count("content-type"), 1u);
  EXPECT_EQ(it->headers.find("content-type")->second, "application/json");
  EXPECT_EQ(it->headers.count("remote_addr"), 0u);
  // rfind from position 0 is a starts-with test; the port after the colon differs from run to run.
  EXPECT_EQ(it->remoteAddr.rfind("127.0.0.1:", 0), 0u);

  server_->clearRequests();
  get("/api/v1/nodes?limit=7&resourceVersion=0");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].query, "limit=7&resourceVersion=0");
}

// ---- TLS and authentication ----

TEST_F(FakeApiServerTest, CredentialsAreCheckedOverTls) {
  const auto& certs = testing_support::testCerts();
  ServerOptions opts;
  opts.tls = true;
  opts.certFile = certs.serverCertFile;
  opts.keyFile = certs.serverKeyFile;
  // Lets the server accept client certificates without demanding one: the other cases present none
  // and still get as far as an HTTP answer.
  opts.clientCaFile = certs.caFile;
  // Three kinds of credential are switched on at once, and the cases show that any one of them is
  // enough.
  opts.token = "s3cret";
  opts.basicUser = "admin";
  opts.basicPassword = "pw";
  startServer(opts);
  addNodes(1);
  EXPECT_EQ(server_->url().rfind("https://127.0.0.1:", 0), 0u);

  struct Case {
    std::string name;
    bool clientCert;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"nothing", false, {}, 401},
      {"bearer token", false, {{"Authorization", "Bearer s3cret"}}, 200},
      {"wrong token", false, {{"Authorization", "Bearer nope"}}, 401},
      {"basic", false, {{"Authorization", "Basic YWRtaW46cHc="}}, 200},
      {"wrong basic", false, {{"Authorization", "Basic YWRtaW46eA=="}}, 401},
      {"client certificate", true, {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the certificate case hands its key pair to the client, so the other rows rest on their
    // header alone.
    std::unique_ptr<httplib::Client> cli =
        c.clientCert ? std::make_unique<httplib::Client>(server_->url(), certs.clientCertFile, certs.clientKeyFile)
                     : std::make_unique<httplib::Client>(server_->url());
    // The server's certificate is checked against the test CA, not the system's store.
    cli->set_ca_cert_path(certs.caFile);
    cli->enable_server_certificate_verification(true);
    auto res = cli->Get("/api/v1/nodes", c.headers);
    // A refused login is still a response, with status 401; a false result here would mean the
    // connection or TLS itself failed.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      Json j(res->body);
      EXPECT_EQ(j.str("/reason"), "Unauthorized");
      EXPECT_EQ(j.str("/message"), "Unauthorized");
      EXPECT_EQ(j.num("/code"), 401);
    }
  }
  // A client that trusts another CA refuses the server's certificate.
  httplib::Client stranger(server_->url());
  stranger.set_ca_cert_path(testing_support::testCerts().otherCaFile);
  stranger.enable_server_certificate_verification(true);
  // The handshake fails, so there is no response at all, not even a 401.
  EXPECT_FALSE(stranger.Get("/api/v1/nodes"));
}

// ---- A real client (the kubectl of the control plane we build), as a black box ----

class RealClientTest : public ::testing::Test {
 protected:
  // Serves over TLS with one bearer token and two nodes. In node-b the extra condition comes
  // second, at index 1, where the kubectl test looks for it.
  void SetUp() override {
    const auto& certs = testing_support::testCerts();
    ServerOptions opts;
    opts.tls = true;
    opts.certFile = certs.serverCertFile;
    opts.keyFile = certs.serverKeyFile;
    opts.token = "real-client-token";
    server_ = std::make_unique<FakeApiServer>(opts);
    ASSERT_TRUE(server_->start());
    server_->addNode("node-a", {{"Ready", "True"}});
    server_->addNode("node-b", {{"Ready", "True"}, {"Custom", "False"}});
    server_->addNamespace("default");
    server_->addNamespace("ns1");
    server_->addPod("ns1", "minio-pod-0", "node-a", "2024-05-01T10:00:00Z");
    // A scratch directory that could not be made has an empty path, and the test would then try to
    // write /kubeconfig in the root directory.
    ASSERT_NE(dir_.path(), "") << dir_.error().message();
  }

  std::map<std::string, std::string> env() const {
    // This is the child's whole environment. HOME points into the scratch directory so that
    // kubectl neither reads nor changes the user's own settings.
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path()}, {"LANG", "C.UTF-8"}};
  }

  std::unique_ptr<FakeApiServer> server_;
  testing_support::ScratchDir dir_{"fake-api-test"};
};

TEST_F(RealClientTest, KubectlReadsDeletesAndWatches) {
  // The kubectl built with the real control plane, of the same release.
  std::string error;
  const std::string bin = testing_support::controlPlaneBin(error);
  ASSERT_FALSE(bin.empty()) << error;
  const std::string kubeconfig = dir_.path() + "/kubeconfig";
  writeFile(kubeconfig, testing_support::kubeconfigText({.server = server_->url(),
                                                         .caFile = testing_support::testCerts().caFile,
                                                         .token = "real-client-token"}));
  // Runs kubectl once with the arguments given after the shared ones. The first entry is argv[0],
  // and the cache directory is private to the test, so no earlier discovery data is reused.
  auto kubectl = [&](std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) {
    testing_support::RunOptions o;
    o.args = {"kubectl", "--kubeconfig", kubeconfig, "--cache-dir", dir_.path() + "/cache"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env();
    o.timeout = timeout;
    return testing_support::run(bin + "/kubectl", o);
  };

  auto nodes = kubectl({"get", "nodes", "-o", "json"});
  ASSERT_EQ(nodes.exitCode, 0) << nodes.err;
  Json nl(nodes.out);
  ASSERT_TRUE(nl.ok) << nodes.out;
  EXPECT_EQ(nl.names(), (std::vector<std::string>{"node-a", "node-b"}));
  EXPECT_EQ(nl.str("/items/1/status/conditions/1/status"), "False");

  auto pod = kubectl({"get", "pod", "minio-pod-0", "-n", "ns1", "-o", "json"});
  ASSERT_EQ(pod.exitCode, 0) << pod.err;
  Json pj(pod.out);
  EXPECT_EQ(pj.str("/spec/nodeName"), "node-a");
  EXPECT_EQ(pj.str("/metadata/creationTimestamp"), "2024-05-01T10:00:00Z");

  // Same pod name in another namespace: a lookup that ignored the namespace would find it.
  auto missing = kubectl({"get", "pod", "minio-pod-0", "-n", "default", "-o", "json"});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.err.find("pods \"minio-pod-0\" not found"), std::string::npos) << missing.err;

  // Without --wait=false kubectl would go on to wait until the pod is gone before it returns.
  auto del = kubectl({"delete", "pod", "minio-pod-0", "-n", "ns1", "--wait=false"});
  ASSERT_EQ(del.exitCode, 0) << del.err;
  EXPECT_NE(del.out.find("pod \"minio-pod-0\" deleted"), std::string::npos) << del.out;
  EXPECT_FALSE(server_->hasPod("ns1", "minio-pod-0"));

  // Watch while a node changes: kubectl's events must show the change.
  testing_support::RunResult watch;
  // Polled by this thread while the watcher runs, hence atomic; watch itself is read only after
  // the join.
  std::atomic<bool> watchDone{false};
  std::thread watcher([&] {
    watch = kubectl({"get", "nodes", "--watch", "--output-watch-events", "-o", "json"}, 30s);
    watchDone = true;
  });
  // The result is kept and asserted after the join, because an ASSERT here would return past a
  // running thread.
  bool watching = server_->waitForOpenWatches(1, 20s);
  server_->setNode({"node-a", "False"});
  // Ending the stream ends kubectl; a watch opened just after this call still
  // replays the change from history, so keep ending until kubectl is gone.
  for (int i = 0; i < 200 && !watchDone; ++i) {
    server_->endWatches();
    // The predicate is never true, so this is a plain wait of 100 ms; 200 rounds give kubectl
    // about 20 seconds to go.
    server_->waitForRequests([](const auto&) { return false; }, 100ms);
  }
  watcher.join();
  ASSERT_TRUE(watching) << watch.err;
  EXPECT_FALSE(watch.timedOut);
  simdjson::dom::parser parser;
  simdjson::dom::document_stream docs;
  // The output is a run of JSON documents that may each spread over several lines, so it cannot be
  // split at newlines.
  ASSERT_FALSE(parser.parse_many(watch.out).get(docs)) << watch.out;
  bool sawChange = false;
  for (auto doc : docs) {
    std::string_view type, name, status;
    // get returns an error code here as well: a document without a type or a name is passed over.
    if (doc.at_pointer("/type").get_string().get(type) || doc.at_pointer("/object/metadata/name").get_string().get(name))
      continue;
    // status is filled only when its get succeeds, so that test must come before the comparison.
    if (type == "MODIFIED" && name == "node-a" &&
        !doc.at_pointer("/object/status/conditions/0/status").get_string().get(status) && status == "False")
      sawChange = true;
  }
  EXPECT_TRUE(sawChange) << watch.out << watch.err;
}

}  // namespace

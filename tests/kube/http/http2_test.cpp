// HTTP/2 through a real h2 peer (nghttpx in front of the fake API server),
// DISABLE_HTTP2, and the connection health check with its variables.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>

#include "kube/client/kube_client.h"
#include "kube/http/http2_health.h"
#include "kube/http/socket_info.h"
#include "testing/client_test_util.h"
#include "testing/diag_capture.h"
#include "testing/fake_api_server.h"
#include "testing/subprocess.h"
#include "testing/test_certs.h"
#include "testing/fixed_environment.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using namespace std::chrono_literals;
using testing_support::DiagCapture;
using testing_support::testCerts;

const char* kNghttpx = "/usr/sbin/nghttpx";

// Whether this platform's TCP_INFO counts the bytes a socket received, as
// the health check needs: a loopback connection that has received 5 bytes.
bool tcpInfoCountsBytes() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int server = -1;
  std::optional<uint64_t> received;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      (server = ::accept(listener, nullptr, nullptr)) >= 0 && ::write(server, "hello", 5) == 5) {
    char buf[5];
    if (::read(client, buf, sizeof buf) > 0) received = socketBytesReceived(client);
  }
  for (int fd : {listener, client, server}) {
    if (fd >= 0) ::close(fd);
  }
  return received.has_value() && *received > 0;
}

std::string header(const fake::RecordedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// nghttpx terminating TLS (h2 or http/1.1 by ALPN) for a plain-HTTP fake server.
class H2Front {
 public:
  explicit H2Front(int backendPort) : port_(testing_support::freePort()) {
    testing_support::RunOptions o;
    o.args = {kNghttpx,
              "--frontend=127.0.0.1," + std::to_string(port_),
              "--backend=127.0.0.1," + std::to_string(backendPort),
              "--single-thread",
              "--no-ocsp",
              "--conf=/dev/null",
              "--errorlog-file=/dev/stderr",
              "--accesslog-file=/dev/null",
              testCerts().serverKeyFile,
              testCerts().serverCertFile};
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.timeout = 600s;
    child_ = std::make_unique<testing_support::Child>(kNghttpx, o);
    ready_ = testing_support::waitForPort(port_);
  }
  ~H2Front() {
    thaw();
    child_->kill(SIGKILL);
  }
  bool ready() const { return ready_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // nghttpx serves from a worker process under its master: stop both.
  void freeze() { signalAll(SIGSTOP); }
  void thaw() { signalAll(SIGCONT); }
  std::string log() const { return child_->stderrSoFar(); }

 private:
  void signalAll(int sig) {
    int pid = child_->pid();
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (int worker; children >> worker;) ::kill(worker, sig);
    child_->kill(sig);
  }

  int port_;
  bool ready_ = false;
  std::unique_ptr<testing_support::Child> child_;
};

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    server_.addNamespace("a");
    front_ = std::make_unique<H2Front>(server_.port());
    ASSERT_TRUE(front_->ready()) << front_->log();
  }

  std::unique_ptr<KubeClient> client() {
    ClientConfig c;
    c.host = front_->url();
    c.caFile = testCerts().caFile;
    auto [client, err] = KubeClient::create(c, "kube-client-test", {.env = &env_});
    EXPECT_FALSE(err) << err.message();
    return std::move(client);
  }

  // No proxy and no connection tuning unless a test sets them.
  testing_support::FixedEnvironment env_;
  fake::FakeApiServer server_;
  std::unique_ptr<H2Front> front_;
};

HttpRequest get(const std::string& path) {
  HttpRequest r;
  r.path = path;
  return r;
}

TEST_F(Http2Test, SpeaksHttp2WhenTheServerOffersIt) {
  DiagCapture diag;
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto res = c->send(get("/api/v1/namespaces"));
    EXPECT_EQ(res.status, 200) << res.err.message();
    EXPECT_EQ(res.httpVersion, "2");
  }
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(header(reqs[0], "x-forwarded-proto"), "https");
  EXPECT_EQ(header(reqs[0], "via").rfind("2 ", 0), 0u) << header(reqs[0], "via");
  EXPECT_EQ(header(reqs[0], "accept"), "application/json, */*");
  EXPECT_EQ(diag.occurrences("HTTP2 has been explicitly disabled"), 0);
}

TEST_F(Http2Test, DisableHttp2KeepsHttp11AndSaysSo) {
  env_.set("DISABLE_HTTP2", "yes");
  DiagCapture diag;
  auto c = client();
  EXPECT_EQ(diag.occurrences("] HTTP2 has been explicitly disabled\n"), 1) << diag.text();
  auto res = c->send(get("/api/v1/namespaces"));
  EXPECT_EQ(res.status, 200) << res.err.message();
  EXPECT_EQ(res.httpVersion, "1.1");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(header(reqs[0], "via").rfind("1.1 ", 0), 0u) << header(reqs[0], "via");
  EXPECT_EQ(diag.occurrences("HTTP2 has been explicitly disabled"), 1);
}

// With a one-second read-idle time, an answer that takes several seconds
// only arrives if the PINGs sent meanwhile are answered and seen.
TEST_F(Http2Test, PingsKeepASlowAnswerAlive) {
  env_.set("HTTP2_READ_IDLE_TIMEOUT_SECONDS", "1");
  env_.set("HTTP2_PING_TIMEOUT_SECONDS", "1");
  fake::Fault slow;
  slow.pathPrefix = "/api/v1/namespaces";
  slow.kind = fake::Fault::Kind::Delay;
  slow.delay = 3500ms;
  server_.addFault(slow);
  auto res = client()->send(get("/api/v1/namespaces"));
  EXPECT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.httpVersion, "2");
}

TEST_F(Http2Test, DropsAConnectionWhosePeerFallsSilent) {
  // The check counts the bytes the kernel received (TCP_INFO), which a
  // kernel too old to count them, or qemu-user (the arm64 suite: it passes
  // on 4 bytes of the structure), does not give: the product then leaves
  // its connections unchecked.
  if (!tcpInfoCountsBytes()) GTEST_SKIP() << "TCP_INFO has no byte count here (qemu-user?): no health check";
  env_.set("HTTP2_READ_IDLE_TIMEOUT_SECONDS", "1");
  env_.set("HTTP2_PING_TIMEOUT_SECONDS", "1");
  auto c = client();
  ASSERT_EQ(c->send(get("/api/v1/namespaces")).status, 200);

  front_->freeze();
  // Only a bound for the test itself: the health check ends it long before.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // A watch, so the client does not try again on a new connection.
  HttpRequest r = get("/api/v1/nodes");
  r.query = "watch=true";
  r.watch = true;
  r.cancelled = [&] { return std::chrono::steady_clock::now() > deadline; };
  auto res = c->send(r);
  front_->thaw();
  EXPECT_FALSE(res.aborted) << "the health check did not drop the connection";
  ASSERT_TRUE(res.err);
  EXPECT_NE(res.err.message().find("http2: client connection lost"), std::string::npos) << res.err.message();

  // The dead connection is gone; the next request opens a new one.
  auto again = c->send(get("/api/v1/namespaces"));
  EXPECT_EQ(again.status, 200) << again.err.message();
}

TEST(Http2HealthSettings, VariablesReplaceTheDefaults) {
  struct Case {
    const char* readIdle;
    const char* ping;
    int wantReadIdle, wantPing;
    std::string warning;
  } cases[] = {
      {nullptr, nullptr, 30, 15, ""},
      {"5", "2", 5, 2, ""},
      {"abc", nullptr, 30, 15,
       "] Illegal HTTP2_READ_IDLE_TIMEOUT_SECONDS(\"abc\"): strconv.Atoi: parsing \"abc\": invalid syntax. "
       "Default value 30 is used\n"},
      {nullptr, "1.5", 30, 15,
       "] Illegal HTTP2_PING_TIMEOUT_SECONDS(\"1.5\"): strconv.Atoi: parsing \"1.5\": invalid syntax. "
       "Default value 15 is used\n"},
      {"-3", "+4", -3, 4, ""},
      {"99999999999999999999", nullptr, 30, 15,
       "] Illegal HTTP2_READ_IDLE_TIMEOUT_SECONDS(\"99999999999999999999\"): strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range. Default value 30 is used\n"},
  };
  for (const auto& c : cases) {
    DiagCapture diag;
    testing_support::FixedEnvironment env;
    if (c.readIdle) env.set("HTTP2_READ_IDLE_TIMEOUT_SECONDS", c.readIdle);
    if (c.ping) env.set("HTTP2_PING_TIMEOUT_SECONDS", c.ping);
    auto s = Http2HealthSettings::fromEnvironment(env);
    EXPECT_EQ(s.readIdle.count(), c.wantReadIdle);
    EXPECT_EQ(s.pingTimeout.count(), c.wantPing);
    if (c.warning.empty()) {
      EXPECT_EQ(diag.text(), "");
    } else {
      EXPECT_EQ(diag.occurrences(c.warning), 1) << diag.text();
      EXPECT_EQ(diag.text()[0], 'W');
    }
  }
}

}  // namespace

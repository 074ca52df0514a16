// The client through real proxies on loopback: an HTTP CONNECT proxy
// (tinyproxy) and a SOCKS5 proxy (microsocks), chosen by the configuration
// or by HTTPS_PROXY / HTTP_PROXY / NO_PROXY.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>

#include "kube/client/kube_client.h"
#include "testing/client_test_util.h"
#include "testing/fake_api_server.h"
#include "testing/scratch_dir.h"
#include "testing/subprocess.h"
#include "testing/test_certs.h"
#include "testing/fixed_environment.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using namespace std::chrono_literals;
using testing_support::testCerts;

// Runs one real proxy on a free loopback port. The constructor returns once the port answers or
// the wait has failed, so a test checks ready() before it relies on the proxy.
class ProxyProcess {
 public:
  // kind: "tinyproxy" or "microsocks".
  explicit ProxyProcess(const std::string& kind) : port_(testing_support::freePort()) {
    testing_support::RunOptions o;
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.timeout = 600s;
    std::string program;
    if (kind == "tinyproxy") {
      program = "/usr/bin/tinyproxy";
      // The port must be the one waitForPort tries below, and the log path the one log() reads.
      // The tests look for CONNECT in that log.
      EXPECT_FALSE(testing_support::writeTextFile(dir_.path() + "/tinyproxy.conf",
                                                  "Port " + std::to_string(port_) +
                                                      "\n"
                                                      "Listen 127.0.0.1\n"
                                                      "Timeout 60\n"
                                                      "Allow 127.0.0.1\n"
                                                      "MaxClients 20\n"
                                                      "LogLevel Connect\n"
                                                      "LogFile \"" + dir_.path() + "/tinyproxy.log\"\n"));
      // The -d flag keeps tinyproxy in the foreground, so the child started here is the proxy
      // itself and not a parent that exits at once.
      o.args = {program, "-d", "-c", dir_.path() + "/tinyproxy.conf"};
    } else {
      program = "/usr/bin/microsocks";
      o.args = {program, "-i", "127.0.0.1", "-p", std::to_string(port_)};
    }
    child_ = std::make_unique<testing_support::Child>(program, o);
    ready_ = testing_support::waitForPort(port_);
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  // Only tinyproxy is given this file; microsocks gets no log path.
  std::string log() const { return testing_support::readFile(dir_.path() + "/tinyproxy.log"); }

 private:
  int port_;
  // Declared before child_, so it is destroyed after it: the directory with the configuration and
  // log outlasts the process object.
  testing_support::ScratchDir dir_{"proxy-test"};
  bool ready_ = false;
  std::unique_ptr<testing_support::Child> child_;
};

// A missing header gives an empty string, so a search in the result fails the expectation instead
// of the lookup.
std::string header(const fake::RecordedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// Holds one TLS server that wants a token and one plain server, and sends requests to them through
// getNodes. GoogleTest builds a new fixture for each test, so recorded requests and variables do
// not carry over.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::ServerOptions o;
    o.tls = true;
    o.certFile = testCerts().serverCertFile;
    o.keyFile = testCerts().serverKeyFile;
    o.token = "proxy-test-token";
    tlsServer_ = std::make_unique<fake::FakeApiServer>(o);
    tlsServer_->start();
    plainServer_.start();
  }

  // Builds a new client on each call, so a changed env_ takes effect and no connection from an
  // earlier call is reused.
  HttpResponse getNodes(const std::string& host, const std::string& proxyUrl = "") {
    ClientConfig c;
    c.host = host;
    c.proxyUrl = proxyUrl;
    // Searching at position 0 only makes this a prefix test. The plain server needs neither the CA
    // nor the token.
    if (host.rfind("https://", 0) == 0) {
      c.caFile = testCerts().caFile;
      c.bearerToken = "proxy-test-token";
    }
    // The variables come from env_, not from those of the process running the tests, so a proxy
    // set on the machine does not change the results.
    auto [client, err] = KubeClient::create(c, "kube-client-test", {.env = &env_});
    EXPECT_FALSE(err) << err.message();
    if (!client) return {};
    HttpRequest r;
    r.path = "/api/v1/nodes";
    return client->send(r);
  }

  // Nothing here starts a listener on this port, so a request sent through it fails. That failure
  // is how a test sees that the proxy was chosen.
  std::string deadProxy() const { return "http://127.0.0.1:" + std::to_string(testing_support::freePort()); }

  // The proxy variables a test sets; none by default.
  testing_support::FixedEnvironment env_;
  std::unique_ptr<fake::FakeApiServer> tlsServer_;
  fake::FakeApiServer plainServer_;
};

TEST_F(ProxyTest, ConfiguredProxiesCarryTheRequests) {
  ProxyProcess tinyproxy("tinyproxy");
  ProxyProcess socks("microsocks");
  ASSERT_TRUE(tinyproxy.ready());
  ASSERT_TRUE(socks.ready());
  std::string http = "http://127.0.0.1:" + std::to_string(tinyproxy.port());

  // https through an HTTP CONNECT tunnel.
  auto viaConnect = getNodes(tlsServer_->url(), http);
  EXPECT_EQ(viaConnect.status, 200) << viaConnect.err.message();
  // Inside the tunnel the traffic is encrypted and the proxy cannot add a Via header, so its log
  // has to show that it was used.
  EXPECT_NE(tinyproxy.log().find("CONNECT"), std::string::npos) << tinyproxy.log();

  // Plain http is forwarded by the proxy, which says so in a Via header.
  auto forwarded = getNodes(plainServer_.url(), http);
  EXPECT_EQ(forwarded.status, 200) << forwarded.err.message();
  auto reqs = plainServer_.requests();
  // Just one, because the https request before it went to the other server.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(header(reqs[0], "via").find("tinyproxy"), std::string::npos);

  // https through SOCKS5.
  auto viaSocks = getNodes(tlsServer_->url(), "socks5://127.0.0.1:" + std::to_string(socks.port()));
  EXPECT_EQ(viaSocks.status, 200) << viaSocks.err.message();

  // A proxy that is not there fails the request: the proxy really is used.
  auto dead = getNodes(tlsServer_->url(), deadProxy());
  EXPECT_TRUE(dead.err);
  // No HTTP answer arrived, so there is no status to report.
  EXPECT_EQ(dead.status, 0);
}

TEST_F(ProxyTest, EnvironmentChoosesTheProxyUnlessNoProxyMatches) {
  ProxyProcess tinyproxy("tinyproxy");
  ASSERT_TRUE(tinyproxy.ready());
  std::string live = "http://127.0.0.1:" + std::to_string(tinyproxy.port());
  std::string dead = deadProxy();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string configProxy;
    bool ok;
  } cases[] = {
      {"HTTPS_PROXY is used", {{"HTTPS_PROXY", dead}}, "", false},
      {"lower case too", {{"https_proxy", dead}}, "", false},
      {"upper case first", {{"HTTPS_PROXY", live}, {"https_proxy", dead}}, "", true},
      {"HTTP_PROXY is not for https", {{"HTTP_PROXY", dead}}, "", true},
      {"NO_PROXY range", {{"HTTPS_PROXY", dead}, {"NO_PROXY", "10.0.0.0/8,127.0.0.0/8"}}, "", true},
      {"NO_PROXY address and port",
       {{"HTTPS_PROXY", dead}, {"no_proxy", "127.0.0.1:" + std::to_string(tlsServer_->port())}}, "", true},
      {"NO_PROXY other port", {{"HTTPS_PROXY", dead}, {"NO_PROXY", "127.0.0.1:1"}}, "", false},
      {"configured proxy wins", {{"HTTPS_PROXY", dead}}, live, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole set, so no variable from the previous case remains.
    env_ = testing_support::FixedEnvironment(c.env);
    auto res = getNodes(tlsServer_->url(), c.configProxy);
    EXPECT_EQ(!res.err, c.ok) << res.err.message();
  }
  // Plain http takes HTTP_PROXY.
  env_ = testing_support::FixedEnvironment({{"HTTP_PROXY", live}});
  auto res = getNodes(plainServer_.url());
  EXPECT_EQ(res.status, 200) << res.err.message();
  auto reqs = plainServer_.requests();
  // Must stop the test when nothing was recorded, since back() on an empty vector is undefined.
  ASSERT_FALSE(reqs.empty());
  // A direct request would also give 200; the Via header shows that this one passed through
  // tinyproxy.
  EXPECT_NE(header(reqs.back(), "via").find("tinyproxy"), std::string::npos);
}

}  // namespace

/*
 * Exercises KubeClient end to end against servers inside the test process: a fake API server, a
 * raw HTTP server with scripted answers, and a bare listening socket. A test usually fixes the
 * server's options, starts it, derives a client configuration from its URL, sends requests and
 * then compares both the returned result and the requests that the server recorded. Where pauses
 * matter, a ManualClock stands in for real time and its list of sleeps becomes part of the
 * expectation. Client creation goes through one helper that keeps the process environment out,
 * except in the tests that expect creation to fail.
 */
#include "kube/client/kube_client.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kube/http/transport.h"
#include "kube/http/user_agent.h"
#include "kube/json/json_quote.h"
#include "testing/client_test_util.h"
#include "testing/diag_capture.h"
#include "testing/fake_api_server.h"
#include "testing/manual_clock.h"
#include "testing/raw_http_server.h"
#include "testing/scratch_dir.h"
#include "testing/test_certs.h"
#include "testing/test_secrets.h"
#include "testing/fixed_environment.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

using testing_support::ManualClock;

using namespace std::chrono_literals;
using testing_support::DiagCapture;
using testing_support::testCerts;

// The same value is given to the server as the token to demand and to the client as its
// credential. Some tests also search the captured diagnostics for it, so it has to be a string
// that would not turn up there by chance.
const char* kToken = testing_support::kSecretClientToken;
// The last path component, kube-client-test, is what the User-Agent check expects to find at the
// start of that header.
const char* kProgram = "/opt/bin/kube-client-test";

// Yields "" for a header that was not sent, so comparing with "" cannot tell a missing header from
// an empty one. Where absence itself matters, the tests use headers.count() instead. Names are
// looked up in lower case.
std::string header(const fake::RecordedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// Collects the values of a header that may be repeated, in the order the container holds them. The
// comparisons with {"g1", "g2"} and {"v1", "v2"} depend on that order.
std::vector<std::string> headers(const fake::RecordedRequest& r, const std::string& name) {
  std::vector<std::string> out;
  auto [lo, hi] = r.headers.equal_range(name);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

// Sets up TLS but demands no credentials. Tests that need authentication add a token, a basic user
// or a client CA to the result before they construct the server from it.
fake::ServerOptions tlsServer() {
  fake::ServerOptions o;
  o.tls = true;
  o.certFile = testCerts().serverCertFile;
  o.keyFile = testCerts().serverKeyFile;
  return o;
}

// Callers start the server first and then take its URL. The CA file is set just for https URLs, so
// a test that wants another source of trust, or none, has to clear caFile itself.
ClientConfig configFor(const fake::FakeApiServer& server) {
  ClientConfig c;
  c.host = server.url();
  if (c.host.rfind("https://", 0) == 0) c.caFile = testCerts().caFile;
  return c;
}

// No proxy, backoff or HTTP/2 setting from the environment the tests run in.
const testing_support::FixedEnvironment kNoVariables;

// Creates a client that is expected to be valid. A failure is recorded with EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value, so the test carries on after
// it.
std::unique_ptr<KubeClient> mustCreate(const ClientConfig& config, ClientContext context = {}) {
  // Replaces just the default environment. A test that passes its own, such as the backoff test,
  // keeps it. The replacement has static storage, so the pointer stays valid for as long as a
  // client may use it.
  if (context.env == &Environment::process()) context.env = &kNoVariables;
  auto [client, err] = KubeClient::create(config, kProgram, context);
  EXPECT_FALSE(err) << err.message();
  // The structured binding names a part of the returned result, not a local variable of its own,
  // so the unique_ptr is moved out explicitly.
  return std::move(client);
}

// Leaves the method at HttpRequest's default, which the first test sees arrive as GET. Callers
// change the method, query or watch flag on the returned copy.
HttpRequest get(const std::string& path) {
  HttpRequest r;
  r.path = path;
  return r;
}

// Holds no state: servers, clients and clocks are local to the tests, so no test relies on what
// another one left behind.
class KubeClientTest : public ::testing::Test {};

TEST_F(KubeClientTest, SendsTheStandardHeadersAndTheBearerToken) {
  auto o = tlsServer();
  o.token = kToken;
  fake::FakeApiServer server(o);
  server.start();
  server.addNamespace("a");
  // The pod has to exist for the DELETE below to answer 200, and for its disappearance to prove
  // that the request took effect.
  server.addPod("a", "minio-pod-0", "n1", "2024-05-01T12:00:00Z");

  // Set up before the client, so that output from creating the client is captured as well as
  // output from sending.
  DiagCapture diag;
  auto config = configFor(server);
  config.bearerToken = kToken;
  config.impersonateUser = "alice";
  config.impersonateGroups = {"g1", "g2"};
  config.impersonateExtra = {{"scopes.example.com/x y", {"v1", "v2"}}};
  auto client = mustCreate(config);

  auto list = client->send(get("/api/v1/nodes"));
  EXPECT_FALSE(list.err) << list.err.message();
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("NodeList"), std::string::npos);

  HttpRequest del;
  del.method = "DELETE";
  del.path = "/api/v1/namespaces/a/pods/minio-pod-0";
  del.body = "{\"kind\":\"DeleteOptions\",\"apiVersion\":\"v1\"}\n";
  auto deleted = client->send(del);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(server.hasPod("a", "minio-pod-0"));

  auto reqs = server.requests();
  // Fatal on a mismatch, because the checks below index reqs[0] and reqs[1].
  ASSERT_EQ(reqs.size(), 2u);
  const std::string agent = "kube-client-test/v0.0.0 (linux/" + std::string(buildArch()) + ") kubernetes/$Format";
  for (const auto& r : reqs) {
    EXPECT_EQ(header(r, "user-agent"), agent);
    EXPECT_EQ(header(r, "accept"), "application/json, */*");
    EXPECT_EQ(header(r, "authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(header(r, "impersonate-user"), "alice");
    // A list of groups becomes one header per group, not a single joined value.
    EXPECT_EQ(headers(r, "impersonate-group"), (std::vector<std::string>{"g1", "g2"}));
    // The key "scopes.example.com/x y" becomes part of a header name, where neither a slash nor a
    // space is allowed: the slash turns into %2f and the space into %20. Its two values travel as
    // two headers of that name.
    EXPECT_EQ(headers(r, "impersonate-extra-scopes.example.com%2fx%20y"), (std::vector<std::string>{"v1", "v2"}));
  }
  EXPECT_EQ(reqs[0].method, "GET");
  // The content type goes with a body: the GET has none and must not carry the header, while the
  // DELETE with its JSON options must.
  EXPECT_EQ(reqs[0].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(header(reqs[1], "content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, del.body);
  EXPECT_EQ(diag.text().find(kToken), std::string::npos);
}

TEST_F(KubeClientTest, PutsTheServerPathBeforeTheApiPath) {
  fake::FakeApiServer server(tlsServer());
  server.start();
  auto config = configFor(server);
  // The base path ends in a slash and the API path starts with one. The expected result has a
  // single slash at the seam: "/clusters/c-1/" and "/api/v1/nodes" give
  // "/clusters/c-1/api/v1/nodes".
  config.host += "/clusters/c-1/";
  auto client = mustCreate(config);
  HttpRequest r = get("/api/v1/nodes");
  r.query = "limit=5";
  client->send(r);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/clusters/c-1/api/v1/nodes");
  EXPECT_EQ(reqs[0].query, "limit=5");
}

// Pairs what a server demands with what a client is given, one case per kind of credential. The
// case without a client certificate is the counterpart that shows the server really does demand
// one.
TEST_F(KubeClientTest, AuthenticatesWithTheConfiguredCredentials) {
  const auto& certs = testCerts();
  testing_support::ScratchDir scratch("kube-client-test");
  const std::string dir = scratch.path();
  // The token is surrounded by whitespace and newlines on purpose. The expected Authorization
  // header has none of it, so the client must trim what it reads from the file.
  EXPECT_FALSE(testing_support::writeTextFile(dir + "/token", std::string("\n  ") + kToken + "\n"));

  // The server function runs on the options before the server is built, the client function on a
  // configuration that already holds the URL and CA file. An empty authorization means that no
  // such header is expected, as with client certificates.
  struct Case {
    std::string name;
    std::function<void(fake::ServerOptions&)> server;
    std::function<void(ClientConfig&)> client;
    long status;
    std::string authorization;
  } cases[] = {
      {"token file", [](auto& o) { o.token = kToken; }, [&](auto& c) { c.bearerTokenFile = dir + "/token"; }, 200,
       std::string("Bearer ") + kToken},
      {"client certificate files", [&](auto& o) { o.clientCaFile = certs.caFile; },
       [&](auto& c) {
         c.certFile = certs.clientCertFile;
         c.keyFile = certs.clientKeyFile;
       },
       200, ""},
      {"inline client certificate", [&](auto& o) { o.clientCaFile = certs.caFile; },
       [&](auto& c) {
         c.certData = testing_support::readFile(certs.clientCertFile);
         c.keyData = testing_support::readFile(certs.clientKeyFile);
       },
       200, ""},
      {"no client certificate", [&](auto& o) { o.clientCaFile = certs.caFile; }, [](auto&) {}, 401, ""},
      {"basic credentials",
       [](auto& o) {
         o.basicUser = "admin";
         o.basicPassword = testing_support::kSecretBasicPassword;
       },
       [](auto& c) {
         c.username = "admin";
         c.password = testing_support::kSecretBasicPassword;
       },
       200, "Basic YWRtaW46YmFzaWMtcGE1NS1zZWNyZXQtODFjMg=="},
      {"inline CA data", [](auto& o) { o.token = kToken; },
       [&](auto& c) {
         // configFor() has already set the CA file. Clearing it leaves the inline data as the one
         // source of trust, so the case cannot pass by way of the file.
         c.caFile.clear();
         c.caData = testing_support::readFile(certs.caFile);
         c.bearerToken = kToken;
       },
       200, std::string("Bearer ") + kToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since the demands differ and exactly one recorded request is
    // expected.
    auto o = tlsServer();
    c.server(o);
    fake::FakeApiServer server(o);
    server.start();
    auto config = configFor(server);
    c.client(config);
    auto client = mustCreate(config);
    ASSERT_TRUE(client);
    auto res = client->send(get("/api/v1/nodes"));
    // Holds for the 401 case too: an HTTP error status is reported through status, while err stays
    // empty because an answer did arrive.
    EXPECT_FALSE(res.err) << res.err.message();
    EXPECT_EQ(res.status, c.status);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(header(reqs[0], "authorization"), c.authorization);
  }
}

// The server would accept either credential, yet over http the client must withhold both. The 401
// shows that the request got through without them, and the recorded headers confirm it.
TEST_F(KubeClientTest, SendsNoCredentialsOverPlainHttp) {
  fake::ServerOptions o;
  o.basicUser = "admin";
  o.basicPassword = testing_support::kSecretBasicPassword;
  o.token = kToken;
  fake::FakeApiServer server(o);
  server.start();
  for (bool basic : {true, false}) {
    auto config = configFor(server);
    if (basic) {
      config.username = "admin";
      config.password = testing_support::kSecretBasicPassword;
    } else {
      config.bearerToken = kToken;
    }
    auto res = mustCreate(config)->send(get("/api/v1/nodes"));
    EXPECT_EQ(res.status, 401);
  }
  for (const auto& r : server.requests()) EXPECT_EQ(r.headers.count("authorization"), 0u);
}

TEST_F(KubeClientTest, VerifiesTheServerCertificate) {
  fake::FakeApiServer server(tlsServer());
  server.start();
  const auto& certs = testCerts();
  struct Case {
    std::string name;
    std::function<void(ClientConfig&)> tweak;
    bool ok;
  } cases[] = {
      {"our CA", [](auto&) {}, true},
      {"another CA", [&](auto& c) { c.caFile = certs.otherCaFile; }, false},
      {"insecure", [](auto& c) {
         // A CA file together with insecure is refused when the client is created, as
         // CreationFailsWithTheseTexts checks, so the file has to go first.
         c.caFile.clear();
         c.insecure = true;
       }, true},
      {"server name in the certificate", [](auto& c) { c.tlsServerName = "localhost"; }, true},
      {"server name not in the certificate", [](auto& c) { c.tlsServerName = "wrong.example"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = configFor(server);
    c.tweak(config);
    auto res = mustCreate(config)->send(get("/api/v1/nodes"));
    EXPECT_EQ(!res.err, c.ok) << res.err.message();
    // Status 0 means that no HTTP answer was received: with a rejected certificate the exchange
    // ends in the TLS handshake.
    EXPECT_EQ(res.status, c.ok ? 200 : 0);
  }
  // The Host header keeps naming the configured server.
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(header(reqs.back(), "host"), "127.0.0.1:" + std::to_string(server.port()));
}

// Starts each case from a configuration with a URL and a CA file, spoils one aspect and compares
// the whole error text. No server is started, because these mistakes have to surface during
// creation, before a request is sent.
TEST_F(KubeClientTest, CreationFailsWithTheseTexts) {
  const auto& certs = testCerts();
  testing_support::ScratchDir scratch("kube-client-test");
  const std::string dir = scratch.path();
  // Holds whitespace but no token. After trimming nothing is left, and the client must report that
  // as an empty token rather than send a blank one.
  EXPECT_FALSE(testing_support::writeTextFile(dir + "/empty-token", " \n"));
  EXPECT_FALSE(testing_support::writeTextFile(dir + "/garbage.pem", "not a certificate"));
  struct Case {
    std::string name;
    std::function<void(ClientConfig&)> tweak;
    std::string message;
  } cases[] = {
      {"unparsable URL", [](auto& c) { c.host = "https://a b:6443"; },
       "parse \"https://a b:6443\": invalid character \" \" in host name"},
      {"bare host with a path", [](auto& c) { c.host = "example.com/api"; },
       "host must be a URL or a host:port pair: \"example.com/api\""},
      {"CA with insecure", [](auto& c) { c.insecure = true; },
       "specifying a root certificates file with the insecure flag is not allowed"},
      {"missing CA file", [](auto& c) { c.caFile = "/nonexistent/ca.crt"; },
       "open /nonexistent/ca.crt: no such file or directory"},
      {"CA file without certificates", [&](auto& c) { c.caFile = dir + "/garbage.pem"; },
       "unable to load root certificates: unable to parse bytes as PEM block"},
      {"missing client certificate",
       [&](auto& c) {
         c.certFile = "/nonexistent/client.crt";
         // The key is a real one, so the missing certificate is the single thing wrong here.
         c.keyFile = certs.clientKeyFile;
       },
       "open /nonexistent/client.crt: no such file or directory"},
      {"key of another certificate",
       [&](auto& c) {
         c.certFile = certs.clientCertFile;
         // A well-formed key that belongs to the server's certificate, so parsing succeeds and the
         // comparison of the pair is what fails.
         c.keyFile = certs.serverKeyFile;
       },
       "tls: private key does not match public key"},
      {"key that is no PEM",
       [&](auto& c) {
         c.certFile = certs.clientCertFile;
         c.keyData = "garbage";
       },
       "tls: failed to find any PEM data in key input"},
      {"user name and token",
       [](auto& c) {
         c.username = "admin";
         c.bearerToken = "t";
       },
       "username/password or bearer token may be set, but not both"},
      {"user name and token file",
       [&](auto& c) {
         c.username = "admin";
         // This file would cause an error of its own. Expecting the message about the conflict
         // fixes the order: the combination is rejected before an empty token file is reported.
         c.bearerTokenFile = dir + "/empty-token";
       },
       "username/password or bearer token may be set, but not both"},
      {"unreadable token file", [](auto& c) { c.bearerTokenFile = "/nonexistent/token"; },
       "failed to read token file \"/nonexistent/token\": open /nonexistent/token: no such file or directory"},
      {"empty token file", [&](auto& c) { c.bearerTokenFile = dir + "/empty-token"; },
       "read empty token from file \"" + dir + "/empty-token\""},
      {"auth provider", [](auto& c) { c.authProviderName = "gcp"; },
       "auth provider \"gcp\" is not supported; use an exec credential plug-in"},
  };
  for (const auto& c : cases) {
    ClientConfig config;
    config.host = "https://127.0.0.1:6443";
    // Also what the "CA with insecure" case clashes with: that case sets nothing but the flag.
    config.caFile = certs.caFile;
    c.tweak(config);
    // Calls create() directly, because mustCreate() would record the wanted error as a test
    // failure. The empty environment therefore has to be passed by hand.
    auto [client, err] = KubeClient::create(config, kProgram, {.env = &kNoVariables});
    EXPECT_FALSE(client) << c.name;
    EXPECT_EQ(err.message(), c.message) << c.name;
  }
}

TEST_F(KubeClientTest, ReportsARefusedConnection) {
  ClientConfig config;
  // Nothing is expected to listen on a port that was just found free, so the connection attempt is
  // refused.
  config.host = "http://127.0.0.1:" + std::to_string(testing_support::freePort());
  auto res = mustCreate(config)->send(get("/api/v1/nodes"));
  EXPECT_TRUE(res.connectionRefused);
  EXPECT_TRUE(res.err);
  EXPECT_EQ(res.status, 0);
}

TEST_F(KubeClientTest, RetriesWhatTheServerAsksToRetry) {
  fake::FakeApiServer server(tlsServer());
  server.start();
  // Builds a fault that answers with the given status. A retryAfter of nullopt leaves the header
  // out, and times says how many requests it hits; -1 keeps it active, as the case of ten retries
  // needs.
  auto statusFault = [](std::string method, int code, std::optional<std::string> retryAfter, int times) {
    fake::Fault f;
    f.method = std::move(method);
    f.pathPrefix = "/api/v1/nodes";
    f.kind = fake::Fault::Kind::Status;
    f.code = code;
    f.retryAfter = std::move(retryAfter);
    f.times = times;
    return f;
  };
  // Leaves times at its default. The GET case expects the second request to succeed, so one reset
  // is what that default stands for.
  auto resetFault = [](std::string method) {
    fake::Fault f;
    f.method = std::move(method);
    f.pathPrefix = "/api/v1/nodes";
    f.kind = fake::Fault::Kind::Reset;
    return f;
  };
  // The requests field counts the first attempt too: two 429 answers and then a 200 make three
  // requests and two sleeps. With an endless fault, ten retries make eleven requests.
  struct Case {
    std::string name;
    fake::Fault fault;
    HttpRequest request;
    long status;
    size_t requests;
    std::vector<std::chrono::seconds> sleeps;  // the retry sleeps, in order
  } cases[] = {
      {"503 with Retry-After", statusFault("GET", 503, "2", 1), get("/api/v1/nodes"), 200, 2, {2s}},
      {"429 with Retry-After", statusFault("GET", 429, "1", 2), get("/api/v1/nodes"), 200, 3, {1s, 1s}},
      {"503 without Retry-After", statusFault("GET", 503, std::nullopt, 1), get("/api/v1/nodes"), 503, 1, {}},
      {"503 with a date in Retry-After", statusFault("GET", 503, "Wed, 21 Oct 2015 07:28:00 GMT", 1),
       get("/api/v1/nodes"), 503, 1, {}},
      {"404 with Retry-After", statusFault("GET", 404, "1", 1), get("/api/v1/nodes"), 404, 1, {}},
      {"at most ten retries", statusFault("GET", 500, "1", -1), get("/api/v1/nodes"), 500, 11,
       std::vector<std::chrono::seconds>(10, 1s)},
      {"reset GET", resetFault("GET"), get("/api/v1/nodes"), 200, 2, {1s}},
      {"reset DELETE", resetFault("DELETE"), [] {
         // With the same reset that a GET recovers from, a DELETE is sent once and ends with
         // status 0.
         HttpRequest r = get("/api/v1/nodes/n1");
         r.method = "DELETE";
         return r;
       }(), 0, 1, {}},
      {"watch", statusFault("GET", 503, "1", 1), [] {
         HttpRequest r = get("/api/v1/nodes");
         r.query = "watch=true";
         // Makes the client treat the request as a watch, besides the query that tells the server.
         // The 503 with Retry-After, retried for a plain GET, is then returned at once.
         r.watch = true;
         return r;
       }(), 503, 1, {}},
  };
  server.addNode({"n1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server. The endless 500 fault would otherwise spill into the next case,
    // and old requests would distort the count.
    server.clearFaults();
    server.clearRequests();
    server.addFault(c.fault);
    ManualClock clock;
    auto client = mustCreate(configFor(server), {.clock = &clock});
    auto res = client->send(c.request);
    EXPECT_EQ(res.status, c.status) << res.err.message();
    EXPECT_EQ(server.requests().size(), c.requests);
    std::vector<std::chrono::seconds> sleeps;
    for (auto d : clock.sleeps()) {
      // Shorter sleeps are not retry pauses; the rate limiter, at five requests per second, can
      // add some of a fraction of a second. Retry pauses in this table last at least one second.
      if (d >= 1s) sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    }
    EXPECT_EQ(sleeps, c.sleeps);
    // An error answer must hand its Status object to the caller even after the retries are used
    // up. Cases that end with status 0 have no body to look at.
    if (c.status >= 400) {
      EXPECT_NE(res.body.find("\"kind\":\"Status\""), std::string::npos) << res.body;
    }
  }
}

TEST_F(KubeClientTest, BacksOffFurtherWhenBothVariablesAreSet) {
  // Passed as the context's environment, which mustCreate() leaves alone because it is not the
  // process environment.
  testing_support::FixedEnvironment env({{"KUBE_CLIENT_BACKOFF_BASE", "1"}, {"KUBE_CLIENT_BACKOFF_DURATION", "3"}});
  fake::FakeApiServer server(tlsServer());
  server.start();
  fake::Fault f;
  f.pathPrefix = "/api/v1/nodes";
  f.code = 503;
  f.retryAfter = "1";
  // Four failures lead to four pauses, and the fifth request succeeds.
  f.times = 4;
  server.addFault(f);
  ManualClock clock;
  auto res = mustCreate(configFor(server), {.clock = &clock, .env = &env})->send(get("/api/v1/nodes"));
  EXPECT_EQ(res.status, 200);
  std::vector<Clock::Duration> sleeps;
  for (auto d : clock.sleeps()) {
    if (d >= 1s) sleeps.push_back(d);
  }
  // Retry-After plus a pause of 1, 2, 4 (capped at 3) and 3 seconds.
  EXPECT_EQ(sleeps, (std::vector<Clock::Duration>{2s, 3s, 4s, 4s}));
}

// Uses no ManualClock, so the pause is a real one and is measured from the times at which the
// server saw the two requests.
TEST_F(KubeClientTest, RetriesA503AfterTheRealRetryAfter) {
  fake::FakeApiServer server(tlsServer());
  server.start();
  fake::Fault f;
  f.method = "GET";
  f.code = 503;
  f.retryAfter = "2";
  server.addFault(f);
  auto client = mustCreate(configFor(server));
  auto res = client->send(get("/api/v1/namespaces"));
  EXPECT_EQ(res.status, 200);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto gap = reqs[1].time - reqs[0].time;
  // A Retry-After of 2 seconds, less 100 ms of slack for the moments at which the requests are
  // stamped.
  EXPECT_GE(gap, 1900ms);
}

TEST_F(KubeClientTest, HandsSuccessfulBodiesToTheSinkAndKeepsErrorBodies) {
  fake::FakeApiServer server(tlsServer());
  server.start();
  server.addNamespace("a");
  fake::Fault f;
  f.method = "GET";
  f.pathPrefix = "/api/v1/namespaces";
  f.code = 503;
  // Zero seconds: the retry happens without a noticeable wait on the real clock.
  f.retryAfter = "0";
  server.addFault(f);

  std::string received;
  int resets = 0;
  // The first function tells the sink to drop what it holds, the second takes a piece of the body
  // and returns whether to go on.
  BodySink sink{[&] {
                  ++resets;
                  received.clear();
                },
                [&](std::string_view chunk) {
                  received.append(chunk);
                  return true;
                }};
  auto client = mustCreate(configFor(server));
  auto res = client->send(get("/api/v1/namespaces"), &sink);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  // Two attempts were made, the 503 and the 200, but there is a single reset.
  EXPECT_EQ(resets, 1);
  EXPECT_NE(received.find("NamespaceList"), std::string::npos);

  // A sink that stops the transfer.
  BodySink stop{[] {}, [](std::string_view) { return false; }};
  auto stopped = client->send(get("/api/v1/namespaces"), &stop);
  EXPECT_TRUE(stopped.aborted);

  // A failure's body is kept even with a sink.
  received.clear();
  // The namespace exists and the pod does not, so the server answers 404. The sink must stay
  // empty, and the text belongs in the result's body.
  auto missing = client->send(get("/api/v1/namespaces/a/pods/minio-pod-0"), &sink);
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(received.empty());
  EXPECT_NE(missing.body.find("NotFound"), std::string::npos);
}

TEST_F(KubeClientTest, CancelsAWatchThatIsStillRunning) {
  fake::FakeApiServer server(tlsServer());
  server.start();
  server.addNode({"n1"});
  // Atomic, because the stopper thread sets it while the client, inside send() on this thread,
  // polls it through the cancelled function.
  std::atomic<bool> cancel{false};
  HttpRequest watch = get("/api/v1/nodes");
  // Starting from the current version keeps the watch from being tied to earlier changes, so it
  // can sit idle until it is cancelled.
  watch.query = "watch=true&resourceVersion=" + server.resourceVersion();
  watch.watch = true;
  watch.cancelled = [&] { return cancel.load(); };
  // Cancelled once its stream is open, so it is a running watch that ends.
  bool opened = false;
  std::thread stopper([&] {
    // The wait is bounded, and cancel is set whatever its outcome. If the watch does not open,
    // send() still returns and the check on opened fails instead of the test hanging.
    opened = server.waitForOpenWatches(1, 20s);
    cancel = true;
  });
  std::string events;
  BodySink sink{[] {}, [&](std::string_view chunk) {
                  events.append(chunk);
                  return true;
                }};
  auto res = mustCreate(configFor(server))->send(watch, &sink);
  // Besides ending the thread, the join makes it correct to read opened, which is a plain bool
  // written by that thread.
  stopper.join();
  EXPECT_TRUE(opened);
  EXPECT_TRUE(res.aborted);
  // Cancellation is reported through aborted and is not an error.
  EXPECT_FALSE(res.err);
}

TEST_F(KubeClientTest, ThirtyRequestsSettleToFivePerSecond) {
  fake::FakeApiServer server(tlsServer());
  server.start();
  // Time moves only by the client's own sleeps: the limiter's.
  ManualClock clock;
  auto client = mustCreate(configFor(server), {.clock = &clock});
  for (int i = 0; i < 30; ++i) ASSERT_EQ(client->send(get("/api/v1/namespaces")).status, 200);
  // A burst of ten, then twenty at five per second, one sleep each.
  std::vector<Clock::Duration> sleeps;
  for (auto d : clock.sleeps()) {
    if (d > Clock::Duration::zero()) sleeps.push_back(d);
  }
  EXPECT_EQ(sleeps.size(), 20u);
  // Twenty waits of 200 ms add up to 4 seconds; 10 ms either way allows for rounding.
  EXPECT_GE(clock.elapsed(), 3990ms);
  EXPECT_LE(clock.elapsed(), 4010ms);
  EXPECT_EQ(server.requests().size(), 30u);

  // A watch does not wait on the limiter, however empty it is.
  HttpRequest watch = get("/api/v1/nodes");
  watch.query = "watch=true&timeoutSeconds=1";
  watch.watch = true;
  // The thirty requests have used up the burst, and the clock stands still between sleeps, so an
  // ordinary request would have to sleep now. An unchanged count shows that the watch did not.
  const size_t sleptBefore = clock.sleeps().size();
  EXPECT_EQ(client->send(watch).status, 200);
  EXPECT_EQ(clock.sleeps().size(), sleptBefore);
}

TEST_F(KubeClientTest, ReportsLongThrottlingWaitsOnceInTenSeconds) {
  fake::FakeApiServer server(tlsServer());
  server.start();
  DiagCapture diag;
  // Time stands still, so the twenty callers share one bucket however slowly
  // their threads start: ten wait, the last five over a second each.
  ManualClock clock(false);
  auto client = mustCreate(configFor(server), {.clock = &clock});
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // The threads share one client, and with it one limiter. At 200 ms per request beyond the
    // burst, the waits run from 0.2 to 2 seconds, and the five longest are 1.2, 1.4, 1.6, 1.8 and
    // 2.0.
    threads.emplace_back([&] { client->send(get("/api/v1/namespaces")); });
  }
  for (auto& t : threads) t.join();
  std::string expected = "due to client-side throttling, not priority and fairness, request: GET:" + server.url() +
                         "/api/v1/namespaces\n";
  EXPECT_EQ(diag.occurrences(expected), 1) << diag.text();
  // Counts the start of the message without the URL, so a second report with other wording at its
  // end would be noticed too.
  EXPECT_EQ(diag.occurrences("] Waited for "), 1) << diag.text();
}

// Connections opened at the same moment on many threads, after a first one
// left a TLS session behind. A TLS 1.3 resumption writes into the session it
// resumes, so no two handshakes may resume the same session object at once:
// the ThreadSanitizer round catches it if they do.
TEST_F(KubeClientTest, OpensConnectionsOnManyThreadsAtOnce) {
  fake::FakeApiServer server(tlsServer());
  server.start();
  auto client = mustCreate(configFor(server));
  ASSERT_EQ(client->send(get("/api/v1/namespaces")).status, 200);
  // With the request above this makes nine, against a burst of ten.
  constexpr int kThreads = 8;  // within the client's burst: nothing waits
  // Holds back the threads until the last one has arrived. Without it the first could finish its
  // handshake before the others start, and nothing would overlap.
  std::latch start(kThreads);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (client->send(get("/api/v1/namespaces")).status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
}

// The plug-in prints what the file beside it holds; the first run may get a
// different file (a stale credential) than every later run.
std::string execPlugin(const std::string& dir, const std::string& firstOutput, const std::string& laterOutput) {
  EXPECT_FALSE(testing_support::writeTextFile(dir + "/first.json", firstOutput));
  EXPECT_FALSE(testing_support::writeTextFile(dir + "/later.json", laterOutput));
  std::string script = dir + "/plugin.sh";
  EXPECT_FALSE(testing_support::writeTextFile(script, "#!/bin/sh\n"
                                                      "if [ -e \"" + dir + "/ran\" ]; then cat \"" + dir + "/later.json\"; "
                                                      "else touch \"" + dir + "/ran\"; cat \"" + dir + "/first.json\"; fi\n"));
  chmod(script.c_str(), 0755);
  return script;
}

// The argument is pasted between the braces of "status" as it is, so it has to be finished JSON
// members, for example "token":"stale" with its quotes.
std::string execCredential(const std::string& statusFields) {
  return "{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\",\"status\":{" +
         statusFields + "}}\n";
}

TEST_F(KubeClientTest, UsesTheExecPluginAndRunsItAgainAfterA401) {
  const auto& certs = testCerts();
  std::string goodToken = std::string("\"token\":\"") + kToken + "\"";
  // PEM text spans several lines, and a JSON string may not contain raw line breaks, so both files
  // go through the quoting function.
  std::string clientCert = "\"clientCertificateData\":" + quoteJsonString(testing_support::readFile(certs.clientCertFile)) +
                           ",\"clientKeyData\":" + quoteJsonString(testing_support::readFile(certs.clientKeyFile));
  // Holds one authorization value per expected request, in order. A stale token gives two: the
  // rejected one, then the one from the plug-in's second run. The client certificate gives a
  // single "", as no such header is sent.
  struct Case {
    std::string name;
    std::string first, later;
    bool certificateServer;
    size_t requests;
    std::vector<std::string> authorization;
    bool watch = false;
  } cases[] = {
      {"token", execCredential(goodToken), execCredential(goodToken), false, 1, {std::string("Bearer ") + kToken}},
      {"stale token replaced after a 401", execCredential("\"token\":\"stale\""), execCredential(goodToken), false, 2,
       {"Bearer stale", std::string("Bearer ") + kToken}},
      // A watch is never retried on a 5xx, but this one it is.
      {"watch with a stale token replaced after a 401", execCredential("\"token\":\"stale\""),
       execCredential(goodToken), false, 2, {"Bearer stale", std::string("Bearer ") + kToken}, true},
      {"client certificate", execCredential(clientCert), execCredential(clientCert), true, 1, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = tlsServer();
    if (c.certificateServer) {
      o.clientCaFile = certs.caFile;
    } else {
      o.token = kToken;
    }
    fake::FakeApiServer server(o);
    server.start();
    auto config = configFor(server);
    ExecConfig exec;
    exec.apiVersion = "client.authentication.k8s.io/v1";
    // Lives until the end of the loop's round, because the client may run the script during
    // send(). A new directory for each case also means that the marker file is not there yet.
    testing_support::ScratchDir pluginDir("kube-client-test");
    exec.command = execPlugin(pluginDir.path(), c.first, c.later);
    exec.interactiveMode = "Never";
    config.exec = exec;
    DiagCapture diag;
    auto client = mustCreate(config);
    HttpRequest request = get("/api/v1/nodes");
    if (c.watch) {
      request.watch = true;
      // The server ends the watch after a second, so send() returns with status 200 instead of
      // waiting on an open stream.
      request.query = "watch=true&timeoutSeconds=1";
    }
    auto res = client->send(request);
    EXPECT_EQ(res.status, 200) << res.err.message();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.requests);
    if (c.watch) {
      // The repeated watch must carry the same query as the first attempt.
      EXPECT_EQ(reqs.back().query, request.query);
    }
    for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(header(reqs[i], "authorization"), c.authorization[i]);
    EXPECT_EQ(diag.text().find(kToken), std::string::npos);
  }
}

TEST_F(KubeClientTest, GivesUpOnATlsHandshakeThatDoesNotEnd) {
  // A listening socket that nobody accepts from: the TCP connection is made
  // by the kernel, the TLS handshake never gets an answer.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // The port was left at zero for bind(), which lets the kernel pick a free one; this reads back
  // the choice for the URL.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  ClientConfig config;
  config.host = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  config.caFile = testCerts().caFile;
  // Only a bound for the test itself.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  HttpRequest r = get("/api/v1/nodes");
  r.cancelled = [&] { return std::chrono::steady_clock::now() > deadline; };
  auto res = mustCreate(config)->send(r);
  close(fd);
  // Had the test's own deadline ended the request, it would count as aborted. This shows that the
  // client gave up by itself.
  EXPECT_FALSE(res.aborted);
  EXPECT_NE(res.err.message().find("net/http: TLS handshake timeout"), std::string::npos) << res.err.message();
}

// The API server writes a long body as many small TLS records. The client
// may read several at once; the last of them must still be taken without
// waiting for bytes that will not come (the connection stays open).
TEST_F(KubeClientTest, ReadsABodyOfManySmallTlsRecordsToItsEnd) {
  testing_support::RawHttpServer raw;
  ASSERT_TRUE(raw.start(/*tls=*/true));
  std::string items;
  // Each item ends with a comma, and the {} appended below closes the list as valid JSON. The body
  // comes to about 32,000 bytes.
  for (int i = 0; i < 3000; ++i) items += fmt::format(R"({{"n":{}}},)", i);
  auto answer = testing_support::jsonAnswer(200, R"({"kind":"NodeList","items":[)" + items + R"({}]})");
  // Writes of 97 bytes split that body into roughly 330 pieces.
  answer.writeSize = 97;
  raw.route({"GET", "/api/v1/nodes", std::nullopt, "", answer});

  ClientConfig config;
  config.host = raw.url();
  config.caFile = testCerts().caFile;
  // A short stall limit, so a body left waiting fails rather than hangs.
  auto client = mustCreate(config, {.readStallLimit = 5s});
  // Several rounds on one client, so bytes left unread by one answer could show up in the next.
  for (int round = 0; round < 3; ++round) {
    auto res = client->send(get("/api/v1/nodes"));
    ASSERT_FALSE(res.err) << res.err.message();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, answer.body);
  }
}

TEST_F(KubeClientTest, EndsAnAnswerThatStallsAndRetriesItLikeALostConnection) {
  testing_support::RawHttpServer raw;
  ASSERT_TRUE(raw.start());
  // Headers and the start of the body, then silence on an open connection.
  auto stalled = testing_support::jsonAnswer(200, R"({"kind":"NodeList","items":[)");
  // Promises more bytes than the body holds, so the client has reason to wait for the rest.
  stalled.declaredLength = 4096;
  stalled.stall = true;
  // No answer at all: the server reads the request and falls silent.
  testing_support::RawAnswer silent;
  silent.head.clear();
  silent.framing = testing_support::RawAnswer::Framing::Close;
  silent.stall = true;
  raw.route({"GET", "/api/v1/nodes", std::nullopt, "", stalled});
  raw.route({"GET", "/api/v1/namespaces", std::nullopt, "", silent});
  raw.route({"DELETE", "/api/v1/namespaces/a/pods/minio-pod-0", std::nullopt, "", silent});

  ClientConfig config;
  config.host = raw.url();
  struct Case {
    std::string name;
    std::string method, path;
    size_t attempts;  // a GET is tried again ten times, a DELETE is not
  } cases[] = {
      {"body stalls", "GET", "/api/v1/nodes", 11},
      {"no answer", "GET", "/api/v1/namespaces", 11},
      {"delete", "DELETE", "/api/v1/namespaces/a/pods/minio-pod-0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    // The manual clock absorbs the pauses between the eleven attempts, so the retries do not slow
    // the test down.
    auto client = mustCreate(config, {.clock = &clock, .readStallLimit = 300ms});
    // The server outlives the cases and keeps its list of requests, so attempts are counted as a
    // difference.
    size_t before = raw.requests().size();
    HttpRequest r = get(c.path);
    r.method = c.method;
    auto res = client->send(r);
    // Applies to the stalled body as well: its headers said 200, but an answer that was cut short
    // must not be reported with that status.
    EXPECT_EQ(res.status, 0);
    EXPECT_FALSE(res.aborted);
    // The message names the method with just its first letter in upper case, Get or Delete,
    // followed by the quoted URL and the configured limit.
    EXPECT_EQ(res.err.message(), fmt::format("{} \"{}{}\": response stalled: nothing received for 300ms",
                                             c.method == "GET" ? "Get" : "Delete", raw.url(), c.path));
    EXPECT_EQ(raw.requests().size() - before, c.attempts);
  }

  // A watch keeps waiting on the same silence until it is cancelled.
  auto client = mustCreate(config);
  HttpRequest w = get("/api/v1/nodes");
  w.watch = true;
  auto until = std::chrono::steady_clock::now() + 1500ms;
  // Ends the otherwise endless wait after 1.5 seconds, and the result must show a cancellation and
  // not a stall error.
  w.cancelled = [&] { return std::chrono::steady_clock::now() > until; };
  auto res = client->send(w);
  EXPECT_TRUE(res.aborted) << res.err.message();
  EXPECT_FALSE(res.err) << res.err.message();
}

}  // namespace

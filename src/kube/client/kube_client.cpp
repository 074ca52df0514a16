/*
 * Turns a configuration into a client that sends Kubernetes API requests over libcurl.
 * Construction parses the server URL, rejects contradictory settings, then fills in TLS,
 * credentials and connection settings step by step; the first error ends it. Sending is a loop of
 * attempts: wait for the rate limiter, gather credentials, perform the transfer, then let
 * decideReplay choose between returning, renewing the exec credential and pausing. Concurrent
 * calls share the limiter, the credential caches and the throttle report's time, while the state
 * of one request's attempts lives in send()'s locals.
 */
#include "kube/client/kube_client.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kube/auth/exec_credential.h"
#include "kube/auth/tls_files.h"
#include "kube/auth/token_source.h"
#include "kube/client/rate_limiter.h"
#include "kube/client/replay_decision.h"
#include "kube/client/retry_policy.h"
#include "kube/http/proxy_env.h"
#include "kube/http/server_url.h"
#include "kube/http/transport.h"
#include "kube/http/user_agent.h"
#include "support/clock.h"
#include "support/diag.h"
#include "support/duration_text.h"
#include "support/mutex.h"
#include "support/quote.h"
#include "support/result.h"

namespace rebalancer::kube {

namespace {

// Every request of the core group shares one bucket: 5 per second, burst 10.
constexpr double kQps = 5;
constexpr int kBurst = 10;
// With a full bucket and a sudden rush, the first 10 requests pass at once, the 11th waits 0.2 s,
// the 15th exactly 1 s and the 16th 1.2 s; the 16th is the first to exceed this limit and be
// reported.
constexpr auto kThrottleReportAbove = std::chrono::seconds(1);
constexpr auto kThrottleReportEvery = std::chrono::seconds(10);

bool hasLineBreak(std::string_view s) {
  for (char c : s) {
    // CR or LF would end the header line early and turn the rest of the value into further
    // headers; a NUL would cut the line short wherever it is handled as a C string.
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

// A header name may only hold token characters; anything else in an
// impersonation key (and '%' itself) is sent percent-encoded.
std::string escapeHeaderKey(std::string_view key) {
  static const std::string_view tokenPunct = "!#$&'*+-.^_`|~";
  std::string out;
  for (unsigned char c : key) {
    // The loop variable is unsigned because std::isalnum is undefined for negative values. For
    // example, "example.com/team" becomes "example.com%2Fteam", and a literal '%' becomes "%25",
    // so the receiver can decode the key without ambiguity.
    if (std::isalnum(c) || (c != '%' && tokenPunct.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Built by create(), which reads and checks everything the configuration
// names before the client exists; afterwards only send() runs, and nothing of
// the client changes but the rate limiter, the credential caches and the
// throttle report's time.
class CurlKubeClient final : public KubeClient {
 public:
  static Result<std::unique_ptr<KubeClient>> create(const ClientConfig& config,
                                                              std::string_view invocationName,
                                                              const ClientContext& context);

  HttpResponse send(const HttpRequest& request, BodySink* sink) override;

 private:
  // Where requests go.
  struct Endpoint {
    ServerUrl server;
    std::string wireBase;  // what libcurl is asked for (differs with a TLS server name)
    // Empty unless a TLS server name replaces the host in wireBase; send() adds a Host line only
    // when this is set.
    std::string hostHeader;
  };
  // Who the client says it is; sent only over https.
  struct Identity {
    std::string staticToken;
    // Held by pointer, as is exec: identity_ is const, yet the objects behind the pointers can
    // still refresh their cached credentials.
    std::unique_ptr<TokenSource> tokenSource;
    std::unique_ptr<ExecCredentialProvider> exec;
    std::string username, password;
    // Either the two paths are filled or the two PEM texts, not both; see setUpTls.
    std::string certFile, keyFile, certPem, keyPem;
    std::vector<std::string> impersonation;  // header lines
  };
  // One attempt's credentials.
  struct Credentials {
    std::vector<std::string> headers;
    std::string certPem, keyPem;
    // Passed on to decideReplay, which needs to know whether running the plug-in again could help
    // after a 401.
    bool fromExec = false;
    Error err;
  };

  CurlKubeClient(Endpoint endpoint, Identity identity, TransportSettings transport,
                 RetryBackoff::Settings backoff, Clock& clock);

  // The construction steps, in the order create() takes them.
  static Error checkSettings(const ClientConfig& config);
  static Error setUpTls(const ClientConfig& config, TransportSettings& ts, Identity& identity);
  static Error setUpCredentials(const ClientConfig& config, const ServerUrl& server, const ClientContext& context,
                                Identity& identity);
  static Error setUpConnection(const ClientConfig& config, const ServerUrl& server, std::string_view invocationName,
                               const Environment& env, TransportSettings& ts, Endpoint& endpoint);

  Credentials credentials();
  void reportThrottle(Clock::Duration waited, const HttpRequest& request, const std::string& url);
  static HttpResponse toResponse(TransferResult r);

  const Endpoint endpoint_;
  const Identity identity_;
  const RetryBackoff::Settings backoff_;
  Clock& clock_;
  RateLimiter limiter_;
  const std::unique_ptr<Transport> transport_;

  Mutex throttleMu_;
  // Empty until the first report, so the first long wait is reported whatever the clock reads.
  std::optional<Clock::TimePoint> lastThrottleReport_ GUARDED_BY(throttleMu_);
};

CurlKubeClient::CurlKubeClient(Endpoint endpoint, Identity identity, TransportSettings transport,
                               RetryBackoff::Settings backoff, Clock& clock)
    : endpoint_(std::move(endpoint)),
      identity_(std::move(identity)),
      backoff_(backoff),
      clock_(clock),
      limiter_(kQps, kBurst, clock),
      transport_(std::make_unique<Transport>(std::move(transport))) {}

CurlKubeClient::Credentials CurlKubeClient::credentials() {
  Credentials c;
  // Over plain http the result stays empty, and neither the token file nor the plug-in is
  // consulted.
  if (endpoint_.server.scheme != "https") return c;
  // The order sets the precedence: a token file beats a fixed token, and either one beats the
  // plug-in, which then does not run.
  if (identity_.tokenSource) {
    auto [token, err] = identity_.tokenSource->token();
    if (err) {
      c.err = err;
      return c;
    }
    // The file may have been rewritten since start-up, so the token is checked at each use. The
    // fixed token below cannot change and was checked once, in setUpCredentials.
    if (hasLineBreak(token)) {
      c.err = Error("invalid bearer token: it holds a line break");
      return c;
    }
    c.headers.push_back("Authorization: Bearer " + token);
  } else if (!identity_.staticToken.empty()) {
    c.headers.push_back("Authorization: Bearer " + identity_.staticToken);
  } else if (identity_.exec) {
    auto [cred, err] = identity_.exec->get();
    if (err) {
      c.err = err;
      return c;
    }
    // Set even when the plug-in supplies a certificate and no token, since a refused certificate
    // calls for a new run just as a refused token does.
    c.fromExec = true;
    if (!cred.token.empty()) {
      if (hasLineBreak(cred.token)) {
        c.err = Error("invalid bearer token from the exec plug-in: it holds a line break");
        return c;
      }
      c.headers.push_back("Authorization: Bearer " + cred.token);
    }
    c.certPem = cred.clientCertificateData;
    c.keyPem = cred.clientKeyData;
  }
  return c;
}

void CurlKubeClient::reportThrottle(Clock::Duration waited, const HttpRequest& request, const std::string& url) {
  if (waited <= kThrottleReportAbove) return;
  auto now = clock_.now();
  {
    MutexLock lock(throttleMu_);
    if (lastThrottleReport_ && now - *lastThrottleReport_ < kThrottleReportEvery) return;
    // Recorded under the lock before the message is written, so of several threads that wake
    // together one reports and the rest return. After a report at 0 s, a long wait ending at 4 s
    // stays silent and one ending at 10 s is reported again.
    lastThrottleReport_ = now;
  }
  diag::info(fmt::format("Waited for {} due to client-side throttling, not priority and fairness, request: {}:{}",
                         durationText(waited), request.method, url));
}

// Takes the result by value so that the body can be moved out instead of copied.
HttpResponse CurlKubeClient::toResponse(TransferResult r) {
  HttpResponse out;
  out.status = r.status;
  out.body = std::move(r.body);
  out.httpVersion = std::move(r.httpVersion);
  out.err = std::move(r.err);
  out.connectionRefused = r.end == TransferEnd::ConnectionRefused;
  out.aborted = r.end == TransferEnd::Aborted;
  return out;
}

HttpResponse CurlKubeClient::send(const HttpRequest& request, BodySink* sink) {
  const ServerUrl& server = endpoint_.server;
  std::string suffix = request.path + (request.query.empty() ? "" : "?" + request.query);
  // Names the configured host and is used for messages; spec.url may carry the TLS server name
  // instead.
  std::string url = server.base() + suffix;

  TransferSpec spec;
  spec.method = request.method.empty() ? "GET" : request.method;
  spec.url = endpoint_.wireBase + suffix;
  spec.displayUrl = url;
  // Points into the caller's request, which must therefore stay unchanged until send() returns;
  // every attempt sends the same body.
  spec.body = &request.body;
  spec.sink = sink;
  spec.cancelled = request.cancelled;
  spec.watch = request.watch;
  if (server.scheme == "https") {
    spec.certFile = identity_.certFile;
    spec.keyFile = identity_.keyFile;
    spec.certPem = identity_.certPem;
    spec.keyPem = identity_.keyPem;
    spec.username = identity_.username;
    spec.password = identity_.password;
  }

  // Built from spec.method rather than request.method, so a request with an empty method counts as
  // the GET it is sent as.
  const RequestKind kind{spec.method == "GET", request.watch};
  // One per call, so the pauses of one request do not lengthen those of another; only the settings
  // are shared.
  RetryBackoff backoff(backoff_);
  Attempt attempt;
  for (;;) {
    // Inside the loop, so a replay takes a token from the bucket like a new request does. A watch
    // takes none.
    if (!request.watch) reportThrottle(limiter_.wait(), request, url);

    // Asked for again on each attempt, so that a replay picks up a token rotated during the pause
    // or a credential the plug-in has just renewed.
    Credentials cred = credentials();
    if (cred.err) {
      HttpResponse failed;
      failed.err = Error(fmt::format("{} {}: {}", spec.method, quote(url), cred.err.message()));
      return failed;
    }
    // Assigned, not appended: this drops the previous attempt's lines, which would otherwise leave
    // an old Authorization header and repeated Host and impersonation headers.
    spec.headers = cred.headers;
    if (!endpoint_.hostHeader.empty()) spec.headers.push_back("Host: " + endpoint_.hostHeader);
    spec.headers.insert(spec.headers.end(), identity_.impersonation.begin(), identity_.impersonation.end());
    if (!cred.certPem.empty()) {
      spec.certPem = cred.certPem;
      spec.keyPem = cred.keyPem;
    }

    TransferResult r = transport_->perform(spec);
    attempt.credentialFromExec = cred.fromExec;
    const Replay replay = decideReplay(kind, r, attempt);
    switch (replay.action) {
      case Replay::Action::Return:
        return toResponse(std::move(r));
      case Replay::Action::WithFreshCredential:
        // Tells decideReplay that this request has used its one renewal; without it, a plug-in
        // that keeps returning a refused credential would keep the loop going. The invalidation
        // makes the next credentials() call get a new credential instead of the cached one.
        attempt.execReplayed = true;
        identity_.exec->invalidate();
        break;
      // Only this branch raises the retry count, so renewing an exec credential does not use up
      // one of the allowed retries.
      case Replay::Action::AfterPause:
        // The backoff's pause comes on top of the wait the server asked for.
        ++attempt.retries;
        // If the server asked for 2 s and the backoff gives 0.5 s, the calling thread sleeps 2.5
        // s, then queues at the rate limiter as well.
        clock_.sleepFor(backoff.onResponse(true) + replay.retryAfter);
        break;
    }
  }
}

// The settings that contradict each other, or that this client does not
// support, before anything is read.
Error CurlKubeClient::checkSettings(const ClientConfig& config) {
  if (!config.authProviderName.empty()) {
    return Error(fmt::format("auth provider {} is not supported; use an exec credential plug-in",
                             quote(config.authProviderName)));
  }
  bool hasCa = !config.caFile.empty() || !config.caData.empty();
  if (config.insecure && hasCa) {
    return Error("specifying a root certificates file with the insecure flag is not allowed");
  }
  // A token together with a token file is accepted: the token then serves as the first value until
  // the file is read.
  bool hasToken = !config.bearerToken.empty() || !config.bearerTokenFile.empty();
  if (!config.username.empty() && hasToken) {
    return Error("username/password or bearer token may be set, but not both");
  }
  return Error();
}

// TLS material: read and checked now, so a bad file fails at start-up.
Error CurlKubeClient::setUpTls(const ClientConfig& config, TransportSettings& ts, Identity& identity) {
  ts.insecure = config.insecure;
  // A CA file wins over inline CA data. Its content is read here just for the check; the transport
  // is given the path.
  if (!config.caFile.empty()) {
    auto [pem, err] = readTlsFile(config.caFile);
    if (err) return err;
    if (auto bad = checkCaPem(pem)) return bad;
    ts.caFile = config.caFile;
  } else if (!config.caData.empty()) {
    if (auto bad = checkCaPem(config.caData)) return bad;
    ts.caData = config.caData;
  }
  bool hasCert = !config.certFile.empty() || !config.certData.empty();
  bool hasKey = !config.keyFile.empty() || !config.keyData.empty();
  // Having one half is enough to enter, so that an incomplete pair is refused: a certificate
  // without a key reaches checkKeyPair with an empty key text and fails with "failed to find any
  // PEM data in key input".
  if (hasCert || hasKey) {
    std::string certPem = config.certData, keyPem = config.keyData;
    if (!config.certFile.empty()) {
      auto [pem, err] = readTlsFile(config.certFile);
      if (err) return err;
      certPem = std::move(pem);
    }
    if (!config.keyFile.empty()) {
      auto [pem, err] = readTlsFile(config.keyFile);
      if (err) return err;
      keyPem = std::move(pem);
    }
    if (auto bad = checkKeyPair(certPem, keyPem)) return bad;
    // Files stay files (libcurl reads them per connection); inline data goes
    // in as memory blobs.
    if (!config.certFile.empty() && !config.keyFile.empty()) {
      identity.certFile = config.certFile;
      identity.keyFile = config.keyFile;
    } else {
      // Also taken when one half is a file and the other inline. The file's content is then fixed
      // as read now, and later changes to that file are not picked up.
      identity.certPem = std::move(certPem);
      identity.keyPem = std::move(keyPem);
    }
  }
  return Error();
}

// Bearer token (fixed or from a rotating file), basic credentials, an exec
// plug-in, and impersonation headers.
Error CurlKubeClient::setUpCredentials(const ClientConfig& config, const ServerUrl& server,
                                       const ClientContext& context, Identity& identity) {
  if (hasLineBreak(config.bearerToken)) return Error("invalid bearer token: it holds a line break");
  if (!config.bearerTokenFile.empty()) {
    std::string initial = config.bearerToken;
    // Reading the file here makes a missing or empty token file fail construction instead of the
    // first request.
    if (initial.empty()) {
      auto [token, err] = readTokenFile(config.bearerTokenFile);
      if (err) return err;
      initial = std::move(token);
    }
    // A non-empty initial token counts as read at this moment, so TokenSource uses it for 50 s
    // before it turns to the file.
    identity.tokenSource = std::make_unique<TokenSource>(config.bearerTokenFile, initial, *context.clock);
  } else {
    identity.staticToken = config.bearerToken;
  }
  identity.username = config.username;
  identity.password = config.password;
  if (config.exec) {
    identity.exec = std::make_unique<ExecCredentialProvider>(*config.exec, server.base(), *context.clock,
                                                             ExecCredentialProvider::kDefaultTimeout, *context.env);
  }

  if (hasLineBreak(config.impersonateUser)) return Error("invalid impersonation user name");
  if (!config.impersonateUser.empty()) identity.impersonation.push_back("Impersonate-User: " + config.impersonateUser);
  // Each group gets a header line of its own, in configuration order.
  for (const auto& g : config.impersonateGroups) {
    if (hasLineBreak(g)) return Error("invalid impersonation group name");
    identity.impersonation.push_back("Impersonate-Group: " + g);
  }
  for (const auto& [key, values] : config.impersonateExtra) {
    for (const auto& v : values) {
      if (hasLineBreak(v)) return Error("invalid impersonation extra value");
      // Only the value needs the line-break check: escapeHeaderKey already turns a break in the
      // key into "%0A" or "%0D". Key "scopes" with values "view" and "edit" gives two
      // "Impersonate-Extra-scopes" lines.
      identity.impersonation.push_back("Impersonate-Extra-" + escapeHeaderKey(key) + ": " + v);
    }
  }
  return Error();
}

// User-Agent, HTTP/2 and its health check, the proxy, and the TLS server name.
Error CurlKubeClient::setUpConnection(const ClientConfig& config, const ServerUrl& server,
                                      std::string_view invocationName, const Environment& env, TransportSettings& ts,
                                      Endpoint& endpoint) {
  ts.userAgent = userAgent(invocationName);
  const char* disable = env.get("DISABLE_HTTP2");
  // An unset or empty variable keeps HTTP/2 on; any other text turns it off, even "0" or "false".
  ts.http2 = disable == nullptr || *disable == '\0';
  if (!ts.http2) diag::info("HTTP2 has been explicitly disabled");
  ts.health = Http2HealthSettings::fromEnvironment(env);

  std::string proxy = config.proxyUrl;
  // The environment's proxy variables are consulted only when the configuration names no proxy.
  if (proxy.empty()) {
    proxy = proxyFromEnv(ProxyEnv::fromEnvironment(env), server.scheme, server.host, server.port);
  }
  auto [curlProxy, proxyErr] = curlProxyUrl(proxy);
  if (proxyErr) return proxyErr;
  ts.proxy = curlProxy;
  // Through an https proxy the connection holds two TLS sessions; the health
  // check's PING is only written where the session is surely the server's.
  ts.healthCheck = curlProxy.rfind("https://", 0) != 0;

  endpoint.server = server;
  endpoint.wireBase = server.base();
  // With the insecure flag the server name is ignored, and requests use the configured host
  // throughout.
  if (server.scheme == "https" && !config.tlsServerName.empty() && !config.insecure) {
    // Ask libcurl for the server name (so SNI and certificate checks use it)
    // while the TCP connection goes to the configured host; the Host header
    // keeps naming the configured host.
    std::string name = config.tlsServerName;
    // A colon marks an IPv6 address, which needs brackets to keep its colons apart from the one
    // before the port.
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    std::string port = std::to_string(server.port);
    std::string target = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
    ts.connectTo = name + ":" + port + ":" + target + ":" + port;
    endpoint.wireBase = "https://" + name + ":" + port + server.path;
    endpoint.hostHeader = server.hostPort;
  }
  return Error();
}

Result<std::unique_ptr<KubeClient>> CurlKubeClient::create(const ClientConfig& config,
                                                                      std::string_view invocationName,
                                                                      const ClientContext& context) {
  auto fail = [](Error err) { return Result<std::unique_ptr<KubeClient>>{nullptr, std::move(err)}; };

  // Parsed first because the credential and connection steps both need the server; the settings
  // are then checked before any file is read.
  auto [server, urlErr] = parseServerUrl(config.host);
  if (urlErr) return fail(urlErr);
  if (Error err = checkSettings(config)) return fail(err);

  Endpoint endpoint;
  Identity identity;
  TransportSettings ts;
  ts.readStallLimit = context.readStallLimit;
  if (Error err = setUpTls(config, ts, identity)) return fail(err);
  if (Error err = setUpCredentials(config, server, context, identity)) return fail(err);
  if (Error err = setUpConnection(config, server, invocationName, *context.env, ts, endpoint)) return fail(err);

  // Uses new because the constructor is private and out of std::make_unique's reach. The clock is
  // kept by reference, so it must outlive the client.
  std::unique_ptr<KubeClient> client(new CurlKubeClient(std::move(endpoint), std::move(identity), std::move(ts),
                                                        RetryBackoff::fromEnvironment(*context.env), *context.clock));
  return {std::move(client), Error()};
}

}  // namespace

// The public way in; it keeps the libcurl-based class private to this source file, so callers
// depend on the interface alone.
Result<std::unique_ptr<KubeClient>> KubeClient::create(const ClientConfig& config,
                                                                  std::string_view invocationName,
                                                                  const ClientContext& context) {
  return CurlKubeClient::create(config, invocationName, context);
}

}  // namespace rebalancer::kube

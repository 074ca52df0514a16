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

namespace rebalancer::kube {

namespace {

// Every request of the core group shares one bucket: 5 per second, burst 10.
constexpr double kQps = 5;
constexpr int kBurst = 10;
constexpr auto kThrottleReportAbove = std::chrono::seconds(1);
constexpr auto kThrottleReportEvery = std::chrono::seconds(10);
// A GET whose connection broke is tried again as if the server had said so.
constexpr auto kLostConnectionRetryAfter = std::chrono::seconds(1);

bool hasLineBreak(std::string_view s) {
  for (char c : s) {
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
    if (std::isalnum(c) || (c != '%' && tokenPunct.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class CurlKubeClient : public KubeClient {
 public:
  HttpResponse send(const HttpRequest& request, BodySink* sink) override;

  ServerUrl server;
  std::string wireBase;  // what libcurl is asked for (differs with a TLS server name)
  std::string hostHeader;
  std::unique_ptr<Transport> transport;
  explicit CurlKubeClient(Clock& c) : clock(&c), limiter(kQps, kBurst, c) {}

  Clock* clock;
  RateLimiter limiter;
  RetryBackoff::Settings backoff;

  // Credentials, used only over https.
  std::string staticToken;
  std::unique_ptr<TokenSource> tokenSource;
  std::unique_ptr<ExecCredentialProvider> exec;
  std::string username, password;
  std::string certFile, keyFile, certPem, keyPem;
  std::vector<std::string> impersonation;  // header lines

 private:
  struct Credentials {
    std::vector<std::string> headers;
    std::string certPem, keyPem;
    bool fromExec = false;
    Error err;
  };
  Credentials credentials();
  void reportThrottle(Clock::Duration waited, const HttpRequest& request, const std::string& url);

  Mutex throttleMu_;
  std::optional<Clock::TimePoint> lastThrottleReport_ GUARDED_BY(throttleMu_);
};

CurlKubeClient::Credentials CurlKubeClient::credentials() {
  Credentials c;
  if (server.scheme != "https") return c;
  if (tokenSource) {
    auto [token, err] = tokenSource->token();
    if (err) {
      c.err = err;
      return c;
    }
    if (hasLineBreak(token)) {
      c.err = Error("invalid bearer token: it holds a line break");
      return c;
    }
    c.headers.push_back("Authorization: Bearer " + token);
  } else if (!staticToken.empty()) {
    c.headers.push_back("Authorization: Bearer " + staticToken);
  } else if (exec) {
    auto [cred, err] = exec->get();
    if (err) {
      c.err = err;
      return c;
    }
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
  auto now = clock->now();
  {
    MutexLock lock(throttleMu_);
    if (lastThrottleReport_ && now - *lastThrottleReport_ < kThrottleReportEvery) return;
    lastThrottleReport_ = now;
  }
  diag::info(fmt::format("Waited for {} due to client-side throttling, not priority and fairness, request: {}:{}",
                         durationText(waited), request.method, url));
}

HttpResponse CurlKubeClient::send(const HttpRequest& request, BodySink* sink) {
  std::string suffix = request.path + (request.query.empty() ? "" : "?" + request.query);
  std::string url = server.base() + suffix;

  TransferSpec spec;
  spec.method = request.method.empty() ? "GET" : request.method;
  spec.url = wireBase + suffix;
  spec.displayUrl = url;
  spec.body = &request.body;
  spec.sink = sink;
  spec.cancelled = request.cancelled;
  spec.watch = request.watch;
  if (server.scheme == "https") {
    spec.certFile = certFile;
    spec.keyFile = keyFile;
    spec.certPem = certPem;
    spec.keyPem = keyPem;
    spec.username = username;
    spec.password = password;
  }

  RetryBackoff backoffState(backoff);
  int retries = 0;
  bool execRetried = false;
  for (;;) {
    if (!request.watch) reportThrottle(limiter.wait(), request, url);

    Credentials cred = credentials();
    if (cred.err) {
      HttpResponse failed;
      failed.err = Error(fmt::format("{} {}: {}", spec.method, quote(url), cred.err.message()));
      return failed;
    }
    spec.headers = cred.headers;
    if (!hostHeader.empty()) spec.headers.push_back("Host: " + hostHeader);
    spec.headers.insert(spec.headers.end(), impersonation.begin(), impersonation.end());
    if (!cred.certPem.empty()) {
      spec.certPem = cred.certPem;
      spec.keyPem = cred.keyPem;
    }

    TransferResult r = transport->perform(spec);

    if (r.status == 401 && cred.fromExec && !execRetried && !r.aborted) {
      // The plug-in's credential was refused: run it again, once.
      execRetried = true;
      exec->invalidate();
      continue;
    }

    std::optional<std::chrono::seconds> retryAfter;
    bool retryable = false;
    if (r.err && r.connectionLost && spec.method == "GET" && !request.watch) {
      retryable = true;
      retryAfter = kLostConnectionRetryAfter;
    } else if (!r.err && !r.aborted && isRetryableStatus(r.status)) {
      retryable = true;
      retryAfter = parseRetryAfter(r.retryAfter);
    }
    auto pause = backoffState.onResponse(retryable);

    if (!request.watch && retryable && retryAfter && retries < kMaxRetries) {
      ++retries;
      clock->sleepFor(pause + *retryAfter);
      continue;
    }

    HttpResponse out;
    out.status = r.status;
    out.body = std::move(r.body);
    out.httpVersion = std::move(r.httpVersion);
    out.err = std::move(r.err);
    out.connectionRefused = r.connectionRefused;
    out.aborted = r.aborted;
    return out;
  }
}

// The settings that contradict each other, or that this client does not
// support, before anything is read.
Error checkSettings(const ClientConfig& config) {
  if (!config.authProviderName.empty()) {
    return Error(fmt::format("auth provider {} is not supported; use an exec credential plug-in",
                             quote(config.authProviderName)));
  }
  bool hasCa = !config.caFile.empty() || !config.caData.empty();
  if (config.insecure && hasCa) {
    return Error("specifying a root certificates file with the insecure flag is not allowed");
  }
  bool hasToken = !config.bearerToken.empty() || !config.bearerTokenFile.empty();
  if (!config.username.empty() && hasToken) {
    return Error("username/password or bearer token may be set, but not both");
  }
  return Error();
}

// TLS material: read and checked now, so a bad file fails at start-up.
Error setUpTls(const ClientConfig& config, TransportSettings& ts, CurlKubeClient& client) {
  ts.insecure = config.insecure;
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
      client.certFile = config.certFile;
      client.keyFile = config.keyFile;
    } else {
      client.certPem = std::move(certPem);
      client.keyPem = std::move(keyPem);
    }
  }
  return Error();
}

// Bearer token (fixed or from a rotating file), basic credentials, an exec
// plug-in, and impersonation headers.
Error setUpCredentials(const ClientConfig& config, const ServerUrl& server, Clock& clock,
                       CurlKubeClient& client) {
  if (hasLineBreak(config.bearerToken)) return Error("invalid bearer token: it holds a line break");
  if (!config.bearerTokenFile.empty()) {
    std::string initial = config.bearerToken;
    if (initial.empty()) {
      auto [token, err] = readTokenFile(config.bearerTokenFile);
      if (err) return err;
      initial = std::move(token);
    }
    client.tokenSource = std::make_unique<TokenSource>(config.bearerTokenFile, initial, clock);
  } else {
    client.staticToken = config.bearerToken;
  }
  client.username = config.username;
  client.password = config.password;
  if (config.exec) client.exec = std::make_unique<ExecCredentialProvider>(*config.exec, server.base(), clock);

  if (hasLineBreak(config.impersonateUser)) return Error("invalid impersonation user name");
  if (!config.impersonateUser.empty()) client.impersonation.push_back("Impersonate-User: " + config.impersonateUser);
  for (const auto& g : config.impersonateGroups) {
    if (hasLineBreak(g)) return Error("invalid impersonation group name");
    client.impersonation.push_back("Impersonate-Group: " + g);
  }
  for (const auto& [key, values] : config.impersonateExtra) {
    for (const auto& v : values) {
      if (hasLineBreak(v)) return Error("invalid impersonation extra value");
      client.impersonation.push_back("Impersonate-Extra-" + escapeHeaderKey(key) + ": " + v);
    }
  }
  return Error();
}

// User-Agent, HTTP/2 and its health check, the proxy, and the TLS server name.
Error setUpConnection(const ClientConfig& config, const ServerUrl& server, std::string_view invocationName,
                      const Environment& env, TransportSettings& ts, CurlKubeClient& client) {
  ts.userAgent = userAgent(invocationName);
  const char* disable = env.get("DISABLE_HTTP2");
  ts.http2 = disable == nullptr || *disable == '\0';
  if (!ts.http2) diag::info("HTTP2 has been explicitly disabled");
  ts.health = Http2HealthSettings::fromEnvironment(env);

  std::string proxy = config.proxyUrl;
  if (proxy.empty()) {
    proxy = proxyFromEnv(ProxyEnv::fromEnvironment(env), server.scheme, server.host, server.port);
  }
  auto [curlProxy, proxyErr] = curlProxyUrl(proxy);
  if (proxyErr) return proxyErr;
  ts.proxy = curlProxy;
  // Through an https proxy the connection holds two TLS sessions; the health
  // check's PING is only written where the session is surely the server's.
  ts.healthCheck = curlProxy.rfind("https://", 0) != 0;

  client.wireBase = server.base();
  if (server.scheme == "https" && !config.tlsServerName.empty() && !config.insecure) {
    // Ask libcurl for the server name (so SNI and certificate checks use it)
    // while the TCP connection goes to the configured host; the Host header
    // keeps naming the configured host.
    std::string name = config.tlsServerName;
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    std::string port = std::to_string(server.port);
    std::string target = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
    ts.connectTo = name + ":" + port + ":" + target + ":" + port;
    client.wireBase = "https://" + name + ":" + port + server.path;
    client.hostHeader = server.hostPort;
  }
  return Error();
}

}  // namespace

std::pair<std::unique_ptr<KubeClient>, Error> KubeClient::create(const ClientConfig& config,
                                                                  std::string_view invocationName,
                                                                  const ClientContext& context) {
  auto fail = [](Error err) { return std::pair<std::unique_ptr<KubeClient>, Error>{nullptr, std::move(err)}; };

  auto [server, urlErr] = parseServerUrl(config.host);
  if (urlErr) return fail(urlErr);
  if (Error err = checkSettings(config)) return fail(err);

  auto client = std::make_unique<CurlKubeClient>(*context.clock);
  client->server = server;
  TransportSettings ts;
  ts.readStallLimit = context.readStallLimit;
  if (Error err = setUpTls(config, ts, *client)) return fail(err);
  if (Error err = setUpCredentials(config, server, *context.clock, *client)) return fail(err);
  if (Error err = setUpConnection(config, server, invocationName, *context.env, ts, *client)) return fail(err);

  client->backoff = RetryBackoff::fromEnvironment(*context.env);
  client->transport = std::make_unique<Transport>(std::move(ts));
  return {std::move(client), Error()};
}

}  // namespace rebalancer::kube

// The fake API server's front: the HTTP(S) listener, authentication, request
// recording, fault injection and routing. Objects, lists and watches live in
// the fake_api_* files beside this one.
#include "testing/fake_api_server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <simdjson.h>

#include "testing/fake_api_http.h"
#include "testing/fake_api_lists.h"
#include "testing/fake_api_objects.h"
#include "testing/fake_api_rbac.h"
#include "testing/fake_api_socket.h"
#include "testing/fake_api_state.h"
#include "testing/fake_api_threads.h"
#include "testing/fake_api_watch.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace fake {

using namespace detail;

namespace {

// Long enough that a client reusing an idle connection does not race the
// server closing it; stop() cuts idle connections short anyway.
constexpr time_t kKeepAliveSeconds = 120;
// Enough for any test; older requests are forgotten beyond it.
constexpr size_t kMaxRecorded = 100000;

bool isWatchKind(Fault::Kind k) {
  return k == Fault::Kind::WatchEndEarly || k == Fault::Kind::WatchError410 || k == Fault::Kind::WatchGarbage;
}

bool isWatchRequest(const httplib::Request& req) {
  auto w = param(req, "watch");
  return w && parseBool(*w).value_or(false);
}

std::string remoteAddress(const httplib::Request& req) {
  if (req.remote_addr.find(':') != std::string::npos)
    return "[" + req.remote_addr + "]:" + std::to_string(req.remote_port);
  return req.remote_addr + ":" + std::to_string(req.remote_port);
}

bool validClientCertificate(const httplib::Request& req) {
  if (!req.ssl) return false;
  X509* cert = SSL_get1_peer_certificate(req.ssl);
  if (!cert) return false;
  X509_free(cert);
  return SSL_get_verify_result(req.ssl) == X509_V_OK;
}

}  // namespace

struct FakeApiServer::Impl {
  ServerOptions opts;
  ClusterState state;
  std::unique_ptr<httplib::Server> http;
  std::thread listener;
  int boundPort = 0;
  bool stopped = false;  // start() and stop() come from the owning thread only

  mutable std::mutex mu;  // guards everything below
  std::condition_variable wake;  // delayed answers wait on it, so stop() cuts them short
  bool stopping = false;
  uint64_t releases = 0;  // releaseDelayed() calls so far
  std::vector<Fault> faults;
  std::function<void(const std::string&, const std::string&)> podDeletedHook;
  std::optional<ClusterRole> role;  // loaded by start() from opts.clusterRoleFile
  std::vector<std::string> forbidden;

  mutable std::mutex recMu;  // guards the recording only
  mutable std::condition_variable recCv;
  std::deque<RecordedRequest> recorded;
  uint64_t recordCount = 0;  // requests recorded ever; wakes waitForRequests
  uint64_t answeredCount = 0;  // of those, the ones handle() is done with; wakes waitForAnswered

  void record(const httplib::Request& req);
  bool authenticated(const httplib::Request& req) const;
  std::optional<Fault> takeFault(const httplib::Request& req, bool watch);
  void handle(const httplib::Request& req, httplib::Response& res);
  void route(const httplib::Request& req, httplib::Response& res, WatchFault watchFault);
  void serveNodes(const httplib::Request& req, httplib::Response& res, WatchFault watchFault);
  void serveNode(httplib::Response& res, const std::string& name);
  void serveNamespaces(const httplib::Request& req, httplib::Response& res);
  void serveNamespace(httplib::Response& res, const std::string& name);
  void servePods(const httplib::Request& req, httplib::Response& res, const std::string& ns);
  void servePod(const httplib::Request& req, httplib::Response& res, const std::string& ns,
                const std::string& name);
  bool authorized(const httplib::Request& req, httplib::Response& res, bool watch);
  std::string hostPort() const;
};

void FakeApiServer::Impl::record(const httplib::Request& req) {
  RecordedRequest r;
  r.time = std::chrono::steady_clock::now();
  r.method = req.method;
  r.path = req.path;
  size_t q = req.target.find('?');
  r.rawPath = req.target.substr(0, q);
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The library files the peer's addresses among the headers; they never came on the wire.
    if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" || lower == "local_port")
      continue;
    r.headers.emplace(lower, value);
  }
  r.body = req.body;
  r.remoteAddr = remoteAddress(req);
  {
    std::lock_guard lock(recMu);
    recorded.push_back(std::move(r));
    ++recordCount;
    if (recorded.size() > kMaxRecorded) recorded.pop_front();
  }
  recCv.notify_all();
}

bool FakeApiServer::Impl::authenticated(const httplib::Request& req) const {
  if (opts.token.empty() && opts.clientCaFile.empty() && opts.basicUser.empty()) return true;
  const std::string auth = req.get_header_value("Authorization");
  size_t space = auth.find(' ');
  std::string scheme = auth.substr(0, space), credentials;
  if (space != std::string::npos) credentials = auth.substr(space + 1);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!opts.token.empty() && scheme == "bearer" && credentials == opts.token) return true;
  if (!opts.basicUser.empty() && scheme == "basic" &&
      base64Decode(credentials) == opts.basicUser + ":" + opts.basicPassword)
    return true;
  return !opts.clientCaFile.empty() && validClientCertificate(req);
}

std::optional<Fault> FakeApiServer::Impl::takeFault(const httplib::Request& req, bool watch) {
  const std::string query = req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
  std::lock_guard lock(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    Fault& f = *it;
    if (!f.method.empty() && f.method != req.method) continue;
    if (!f.pathPrefix.empty() && req.path.rfind(f.pathPrefix, 0) != 0) continue;
    if (!f.queryContains.empty() && query.find(f.queryContains) == std::string::npos) continue;
    if (isWatchKind(f.kind) && !watch) continue;
    Fault taken = f;
    if (f.times > 0 && --f.times == 0) faults.erase(it);
    return taken;
  }
  return std::nullopt;
}

namespace {

// The HTTP library would compress any JSON answer, watch streams included
// (where zlib would hold events back), and prefers brotli. The real server
// gzips only large answers that are not watches. The library decides from
// the request's Accept-Encoding after the handler returns, so that is what
// we adjust; the request object is the library's own non-const local.
void compressLikeTheRealServer(const httplib::Request& req, const httplib::Response& res, bool watch) {
  constexpr size_t kCompressFrom = 128 * 1024;
  auto& headers = const_cast<httplib::Request&>(req).headers;
  const bool gzip = req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
  headers.erase("Accept-Encoding");
  if (gzip && !watch && res.body.size() >= kCompressFrom) headers.emplace("Accept-Encoding", "gzip");
}

}  // namespace

std::string FakeApiServer::Impl::hostPort() const {
  if (opts.host.find(':') != std::string::npos) return "[" + opts.host + "]:" + std::to_string(boundPort);
  return opts.host + ":" + std::to_string(boundPort);
}

// The user a service-account token of the controller's deployment stands for.
constexpr const char* kRbacUser = "system:serviceaccount:pod-rebalancer:pod-rebalancer";

// False, with the 403 answer in res, when the role does not allow the request.
bool FakeApiServer::Impl::authorized(const httplib::Request& req, httplib::Response& res, bool watch) {
  if (!role) return true;
  auto a = rbacAttributes(req.method, pathSegments(req.target.substr(0, req.target.find('?'))), watch);
  if (!a || allows(*role, *a)) return true;
  std::string message = forbiddenMessage(*a, kRbacUser);
  sendStatus(res, 403, "Forbidden", message, detailsJson(a->name, a->resource, {}));
  std::lock_guard lock(mu);
  if (forbidden.size() < kMaxRecorded) forbidden.push_back(std::move(message));
  return false;
}

namespace {

void sendFaultStatus(httplib::Response& res, const Fault& fault) {
  int retryAfter = -1;
  if (fault.retryAfter) {
    res.set_header("Retry-After", *fault.retryAfter);
    if (auto v = parseInt(*fault.retryAfter)) retryAfter = static_cast<int>(*v);
  }
  std::vector<StatusCause> causes;
  if (!fault.causeType.empty() || !fault.causeMessage.empty()) causes.push_back({fault.causeType, fault.causeMessage});
  std::string reason = fault.reason.empty() ? defaultReason(fault.code) : fault.reason;
  std::string message = fault.message.empty() ? defaultMessage(fault.code) : fault.message;
  std::string details = causes.empty() && retryAfter < 0 ? "" : detailsJson("", "", causes, retryAfter);
  sendStatus(res, fault.code, reason, message, details);
}

// Announces more than the body, sends half of it, then drops the connection.
void cutBodyMidway(httplib::Response& res) {
  auto body = std::make_shared<std::string>(std::move(res.body));
  auto sent = std::make_shared<bool>(false);
  const std::string type = res.get_header_value("Content-Type");
  res.body.clear();
  res.headers.erase("Content-Type");
  res.set_content_provider(body->size() + 64, type, [body, sent](size_t, size_t, httplib::DataSink& sink) {
    if (*sent) return false;
    *sent = true;
    return sink.write(body->data(), body->size() / 2);
  });
}

}  // namespace

void FakeApiServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  // Read before the request is recorded, so that a release made by a test
  // that has seen the request lets it go, however late it meets its fault.
  uint64_t releasesBefore = 0;
  bool goingAway = false;
  {
    std::lock_guard lock(mu);
    releasesBefore = releases;
    goingAway = stopping;
  }
  // Once stop() has begun, a request on a connection still open (the
  // keep-alive connection of a watch stop() just ended) meets a server that
  // is gone, as a new connection does, and not an empty watch.
  if (goingAway && resetConnection(connectionFd(req))) return;
  record(req);
  struct Answered {
    Impl& im;
    ~Answered() {
      {
        std::lock_guard lock(im.recMu);
        ++im.answeredCount;
      }
      im.recCv.notify_all();
    }
  } answered{*this};
  res.set_header("Audit-Id", state.newUid());
  if (!authenticated(req)) {
    sendStatus(res, 401, "Unauthorized", "Unauthorized");
    return;
  }
  const bool watch = isWatchRequest(req);
  if (!authorized(req, res, watch)) return;
  std::optional<Fault> fault = takeFault(req, watch);
  WatchFault watchFault = WatchFault::None;
  bool cutBody = false;
  if (fault) {
    switch (fault->kind) {
      case Fault::Kind::Status:
        sendFaultStatus(res, *fault);
        return;
      case Fault::Kind::Reset:
        if (resetConnection(connectionFd(req))) return;  // whatever we answer now goes nowhere
        sendStatus(res, 500, "InternalError", "fake API server: could not find the connection to reset");
        return;
      case Fault::Kind::Delay: {
        std::unique_lock lock(mu);
        wake.wait_for(lock, fault->delay, [&] { return stopping || releases != releasesBefore; });
        break;
      }
      case Fault::Kind::CloseMidBody:
        cutBody = true;
        watchFault = WatchFault::CloseMidBody;
        break;
      case Fault::Kind::WatchEndEarly: watchFault = WatchFault::EndEarly; break;
      case Fault::Kind::WatchError410: watchFault = WatchFault::Error410; break;
      case Fault::Kind::WatchGarbage: watchFault = WatchFault::Garbage; break;
    }
  }
  route(req, res, watchFault);
  compressLikeTheRealServer(req, res, watch);
  if (cutBody && !res.is_chunked_content_provider_) cutBodyMidway(res);
}

namespace {

void sendNotAllowed(httplib::Response& res) { sendStatus(res, 405, "MethodNotAllowed", defaultMessage(405), "{}"); }
void sendNotFound(httplib::Response& res) { sendStatus(res, 404, "NotFound", defaultMessage(404), "{}"); }

// Answers the paths outside /api/v1/<resource>: discovery, health, and the
// 404s of paths the server does not have. False for a core v1 resource path.
bool serveOutsideResources(const std::vector<std::string>& seg, bool get, const std::string& hostPort,
                           httplib::Response& res) {
  if (seg.empty()) {
    sendJson(res, 200, "{\"paths\":[\"/api\",\"/api/v1\",\"/apis\",\"/healthz\",\"/livez\",\"/readyz\",\"/version\"]}");
    return true;
  }
  if (seg.size() == 1 && (seg[0] == "healthz" || seg[0] == "livez" || seg[0] == "readyz")) {
    res.set_content("ok", "text/plain; charset=utf-8");
    return true;
  }
  auto discovery = [&](const std::string& json) { get ? sendJson(res, 200, json) : sendNotAllowed(res); };
  if (seg.size() == 1 && seg[0] == "version") return discovery(versionJson()), true;
  if (seg.size() == 1 && seg[0] == "api") return discovery(apiVersionsJson(hostPort)), true;
  if (seg.size() == 1 && seg[0] == "apis") return discovery(apiGroupListJson()), true;
  if (seg[0] != "api" && seg[0] != "apis") {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return true;
  }
  if (seg.size() < 2 || seg[0] != "api" || seg[1] != "v1") return sendNotFound(res), true;
  if (seg.size() == 2) return discovery(coreV1ResourcesJson()), true;
  return false;
}

}  // namespace

void FakeApiServer::Impl::route(const httplib::Request& req, httplib::Response& res, WatchFault watchFault) {
  const std::vector<std::string> seg = pathSegments(req.target.substr(0, req.target.find('?')));
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (serveOutsideResources(seg, get, hostPort(), res)) return;

  const std::string& resource = seg[2];
  if (resource == "nodes" && seg.size() == 3) return get ? serveNodes(req, res, watchFault) : sendNotAllowed(res);
  if (resource == "nodes" && seg.size() == 4) return get ? serveNode(res, seg[3]) : sendNotAllowed(res);
  if (resource != "namespaces") return sendNotFound(res);
  if (seg.size() == 3) return get && !isWatchRequest(req) ? serveNamespaces(req, res) : sendNotAllowed(res);
  const std::string& ns = seg[3];
  if (seg.size() == 4) return get ? serveNamespace(res, ns) : sendNotAllowed(res);
  if (seg[4] != "pods") return sendNotFound(res);
  if (seg.size() == 5) return get && !isWatchRequest(req) ? servePods(req, res, ns) : sendNotAllowed(res);
  if (seg.size() == 6) return servePod(req, res, ns, seg[5]);
  sendNotFound(res);
}

void FakeApiServer::Impl::serveNode(httplib::Response& res, const std::string& name) {
  auto n = state.node(name);
  if (!n) return sendStatus(res, 404, "NotFound", "nodes " + quoteJsonString(name) + " not found", detailsJson(name, "nodes", {}));
  sendJson(res, 200, n->itemJson ? withNodeTypeMeta(*n->itemJson) : renderNodeJson(*n, true, opts.realisticObjects));
}

void FakeApiServer::Impl::serveNamespaces(const httplib::Request& req, httplib::Response& res) {
  ListSource src{"NamespaceList", state.resourceVersion(), opts.maxPageSize,
                 // Namespaces and pods keep no history: every version not yet
                 // compacted away reads as the current state.
                 [this](int64_t rv, std::vector<ListItem>& items) {
                   if (rv < state.oldestResourceVersion()) return false;
                   for (const auto& ns : state.namespaces())
                     items.push_back({ns.name, std::make_shared<const std::string>(
                                                   renderNamespaceJson(ns, false, opts.realisticObjects))});
                   return true;
                 }};
  serveList(req, res, src);
}

void FakeApiServer::Impl::serveNamespace(httplib::Response& res, const std::string& name) {
  auto n = state.namespaceNamed(name);
  if (!n) {
    return sendStatus(res, 404, "NotFound", "namespaces " + quoteJsonString(name) + " not found",
                      detailsJson(name, "namespaces", {}));
  }
  sendJson(res, 200, renderNamespaceJson(*n, true, opts.realisticObjects));
}

void FakeApiServer::Impl::servePods(const httplib::Request& req, httplib::Response& res, const std::string& ns) {
  ListSource src{"PodList", state.resourceVersion(), opts.maxPageSize,
                 [this, ns](int64_t rv, std::vector<ListItem>& items) {
                   if (rv < state.oldestResourceVersion()) return false;
                   for (const auto& p : state.podsIn(ns))
                     items.push_back({p.name, std::make_shared<const std::string>(podJson(p, false))});
                   return true;
                 }};
  serveList(req, res, src);
}

void FakeApiServer::Impl::serveNodes(const httplib::Request& req, httplib::Response& res, WatchFault watchFault) {
  if (isWatchRequest(req)) return serveNodeWatch(req, res, state, opts.bookmarkInterval, watchFault);
  ListSource src{"NodeList", state.resourceVersion(), opts.maxPageSize,
                 [this](int64_t rv, std::vector<ListItem>& items) {
                   std::vector<NodeRecord> nodes;
                   if (!state.nodesAt(rv, nodes)) return false;
                   items.reserve(nodes.size());
                   for (auto& n : nodes) items.push_back({n.name, std::move(n.itemJson)});
                   return true;
                 }};
  serveList(req, res, src);
}

void FakeApiServer::Impl::servePod(const httplib::Request& req, httplib::Response& res, const std::string& ns,
                                   const std::string& name) {
  auto notFound = [&] {
    sendStatus(res, 404, "NotFound", "pods " + quoteJsonString(name) + " not found", detailsJson(name, "pods", {}));
  };
  if (req.method == "GET" || req.method == "HEAD") {
    auto p = state.pod(ns, name);
    if (!p) return notFound();
    return sendJson(res, 200, renderPodJson(*p, opts.realisticObjects));
  }
  if (req.method != "DELETE") {
    return sendStatus(res, 405, "MethodNotAllowed", defaultMessage(405), "{}");
  }
  if (!req.body.empty()) {
    // DeleteOptions: only its well-formedness matters here.
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(req.body).get(doc) || !doc.is_object()) {
      return sendStatus(res, 400, "BadRequest",
                        "couldn't get version/kind; json parse error: invalid character looking for beginning of value");
    }
  }
  if (opts.gracefulPodDeletion) {
    auto current = state.pod(ns, name);
    if (!current) return notFound();
    if (!current->nodeName.empty()) {
      auto p = state.markPodTerminating(ns, name, nowRfc3339());
      if (!p) return notFound();
      return sendJson(res, 200, podJson(*p, true));
    }
  }
  auto p = state.removePod(ns, name);
  if (!p) return notFound();
  p->deletionTimestamp = nowRfc3339();
  sendJson(res, 200, podJson(*p, true));
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lock(mu);
    hook = podDeletedHook;
  }
  if (hook) hook(ns, name);
}

FakeApiServer::FakeApiServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  impl_->state.setRealistic(impl_->opts.realisticObjects);
}

FakeApiServer::~FakeApiServer() { stop(); }

namespace {

std::unique_ptr<httplib::Server> makeHttpServer(const ServerOptions& o) {
  if (!o.tls) return std::make_unique<httplib::Server>();
  return std::make_unique<httplib::SSLServer>([&o](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(&ctx, o.certFile.c_str()) != 1) return false;
    if (SSL_CTX_use_PrivateKey_file(&ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) return false;
    if (SSL_CTX_check_private_key(&ctx) != 1) return false;
    if (!o.clientCaFile.empty()) {
      if (SSL_CTX_load_verify_locations(&ctx, o.clientCaFile.c_str(), nullptr) != 1) return false;
      if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.clientCaFile.c_str()))
        SSL_CTX_set_client_CA_list(&ctx, names);
      // Ask for a certificate but do not insist: token clients have none.
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
    }
    return true;
  });
}

// Connections, limits, and every method of every path to one handler.
void configureHttpServer(httplib::Server& http, const httplib::Server::Handler& handler) {
  http.new_task_queue = [] { return new ThreadPerConnection; };
  http.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fcntl(sock, F_SETFD, FD_CLOEXEC);  // child processes must not keep the port open
  });
  http.set_keep_alive_max_count(1000);
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_read_timeout(30);
  http.set_write_timeout(10);
  http.set_payload_max_length(8 << 20);
  const std::string any = ".*";
  http.Get(any, handler);
  http.Delete(any, handler);
  http.Post(any, handler);
  http.Put(any, handler);
  http.Patch(any, handler);
  http.Options(any, handler);
}

}  // namespace

bool FakeApiServer::start() {
  Impl& im = *impl_;
  if (im.http && !im.stopped) return im.boundPort > 0;
  // Started again after stop(): same port, same cluster, fresh listener.
  const int port = im.boundPort > 0 ? im.boundPort : im.opts.port;
  im.http.reset();
  {
    std::lock_guard lock(im.mu);
    im.stopping = false;
  }
  if (!im.opts.clusterRoleFile.empty() && !im.role) {
    ClusterRoleLoad load = loadClusterRole(im.opts.clusterRoleFile);
    if (!load.role) {
      std::cerr << "fake API server: " << load.error << "\n";
      im.stopped = true;
      return false;
    }
    im.role = std::move(load.role);
  }
  im.stopped = false;
  im.state.reopen();
  // A client that hangs up mid-answer must not take the test process down.
  signal(SIGPIPE, SIG_IGN);
  im.http = makeHttpServer(im.opts);
  if (!im.http->is_valid()) {
    std::cerr << "fake API server: TLS setup failed (certificate " << im.opts.certFile << ")\n";
    im.stopped = true;
    return false;
  }
  configureHttpServer(*im.http, [&im](const httplib::Request& req, httplib::Response& res) { im.handle(req, res); });

  if (port == 0) {
    im.boundPort = im.http->bind_to_any_port(im.opts.host);
  } else {
    im.boundPort = im.http->bind_to_port(im.opts.host, port) ? port : -1;
  }
  if (im.boundPort <= 0) {
    std::cerr << "fake API server: cannot listen on " << im.opts.host << ":" << port << "\n";
    im.boundPort = 0;
    im.stopped = true;
    return false;
  }
  im.listener = std::thread([&im] { im.http->listen_after_bind(); });
  // stop() only reaches a listener that is already running; without this wait
  // a stop right after start() would leave the listener accepting for ever.
  for (int i = 0; i < 5000 && !im.http->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void FakeApiServer::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    im.stopping = true;
  }
  im.wake.notify_all();
  // New connections are refused first, so a client whose watch ends next
  // finds the server down rather than a server that answers a new watch
  // with an empty one. The library's accept loop then ends by itself, and
  // its listener thread waits for the open connections.
  stopListening(im.boundPort);
  // Watches end cleanly (with their last chunk) before the library's stop:
  // once it has stopped, it drops a stream without it.
  im.state.shutdown();
  im.state.waitWatchesClosed(std::chrono::seconds(2));
  // Idle keep-alive connections would otherwise hold their threads for the full timeout.
  shutdownConnections(im.boundPort);
  if (im.listener.joinable()) im.listener.join();
  // After the join, so the library does not close its socket a second time.
  if (im.http) im.http->stop();
  im.stopped = true;
}

int FakeApiServer::port() const { return impl_->boundPort; }

std::string FakeApiServer::url() const {
  return (impl_->opts.tls ? "https://" : "http://") + impl_->hostPort();
}

std::vector<Condition> nodeConditions(const testing_support::TestNode& node) {
  if (!node.lastConditionStatus) return {};
  return {{"Ready", *node.lastConditionStatus}};
}

void FakeApiServer::addNode(const testing_support::TestNode& node) {
  impl_->state.addNode(node.name, nodeConditions(node));
}
void FakeApiServer::addNode(const std::string& name, std::vector<Condition> conditions) {
  impl_->state.addNode(name, std::move(conditions));
}
void FakeApiServer::setNode(const testing_support::TestNode& node) {
  impl_->state.setNodeConditions(node.name, nodeConditions(node));
}
void FakeApiServer::setNodeConditions(const std::string& name, std::vector<Condition> conditions) {
  impl_->state.setNodeConditions(name, std::move(conditions));
}
void FakeApiServer::touchNode(const std::string& name) { impl_->state.touchNode(name); }
void FakeApiServer::removeNode(const std::string& name) { impl_->state.removeNode(name); }
void FakeApiServer::addNamespace(const std::string& name) { impl_->state.addNamespace(name); }
void FakeApiServer::addPod(const std::string& ns, const std::string& name, const std::string& nodeName,
                           const std::string& creationTimestamp) {
  impl_->state.addPod(ns, name, nodeName, creationTimestamp);
}
void FakeApiServer::removePod(const std::string& ns, const std::string& name) { impl_->state.removePod(ns, name); }
bool FakeApiServer::confirmPodDeletion(const std::string& ns, const std::string& name) {
  auto p = impl_->state.pod(ns, name);
  if (!p || p->deletionTimestamp.empty() || !impl_->state.removePod(ns, name)) return false;
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lock(impl_->mu);
    hook = impl_->podDeletedHook;
  }
  if (hook) hook(ns, name);
  return true;
}

bool FakeApiServer::hasPod(const std::string& ns, const std::string& name) const {
  return impl_->state.pod(ns, name).has_value();
}
void FakeApiServer::onPodDeleted(std::function<void(const std::string& ns, const std::string& name)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->podDeletedHook = std::move(hook);
}
std::string FakeApiServer::resourceVersion() const { return std::to_string(impl_->state.resourceVersion()); }
void FakeApiServer::compact() { impl_->state.compact(); }

void FakeApiServer::addFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  if (fault.times != 0) impl_->faults.push_back(std::move(fault));
}
void FakeApiServer::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}
void FakeApiServer::releaseDelayed() {
  std::lock_guard lock(impl_->mu);
  ++impl_->releases;
  impl_->wake.notify_all();
}
void FakeApiServer::endWatches() { impl_->state.endWatches(); }
size_t FakeApiServer::openWatches() const { return impl_->state.openWatches(); }
bool FakeApiServer::waitForOpenWatches(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->state.waitOpenWatches(n, timeout);
}

std::vector<RecordedRequest> FakeApiServer::requests() const {
  std::lock_guard lock(impl_->recMu);
  return {impl_->recorded.begin(), impl_->recorded.end()};
}
void FakeApiServer::clearRequests() {
  {
    std::lock_guard lock(impl_->recMu);
    impl_->recorded.clear();
  }
  std::lock_guard lock(impl_->mu);
  impl_->forbidden.clear();
}
std::vector<std::string> FakeApiServer::forbidden() const {
  std::lock_guard lock(impl_->mu);
  return impl_->forbidden;
}
bool FakeApiServer::waitForRequests(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                                    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    uint64_t seen;
    std::vector<RecordedRequest> snapshot;
    {
      std::lock_guard lock(impl_->recMu);
      seen = impl_->recordCount;
      snapshot.assign(impl_->recorded.begin(), impl_->recorded.end());
    }
    // Outside the lock, so the predicate may call back into the server.
    if (pred(snapshot)) return true;
    std::unique_lock lock(impl_->recMu);
    if (!impl_->recCv.wait_until(lock, deadline, [&] { return impl_->recordCount != seen; })) return false;
  }
}

bool FakeApiServer::waitForAnswered(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->recMu);
  return impl_->recCv.wait_for(lock, timeout, [&] { return impl_->answeredCount == impl_->recordCount; });
}

}  // namespace fake

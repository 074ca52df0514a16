#include "kube/http/transport.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kube/http/transfer_watch.h"
#include "support/quote.h"

namespace rebalancer::kube {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the transfer loop wakes up when nothing happens. Cancellation is
// checked at every wake-up, TransferWatch's checks at most every 100 ms.
constexpr auto kLoopTick = std::chrono::milliseconds(200);
// A body past this many bytes is long: the loop lets pieces of it gather for
// kGatherPause between wake-ups.
constexpr uint64_t kLongBody = 64 << 10;
constexpr auto kGatherPause = std::chrono::milliseconds(4);
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kKeepAliveSeconds = 30;
// Error answers are only logged; keep a bounded piece of them.
constexpr size_t kMaxErrorBody = 1 << 20;
// A successful body that no sink takes is held in memory whole; past this it is not
// a response this program can use.
constexpr size_t kMaxPlainBody = size_t(256) << 20;

std::string goMethod(const std::string& method) {
  std::string m = method;
  for (size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return m;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void append(Slist& list, const std::string& line) {
  curl_slist* l = curl_slist_append(list.get(), line.c_str());
  if (l != nullptr) {
    (void)list.release();
    list.reset(l);
  }
}

// libcurl's receive buffer: a burst of a long body is handed over in one
// piece instead of in 16 KiB ones.
constexpr long kReceiveBuffer = 64 << 10;

#ifdef CURL_PENDING_SEES_READ_AHEAD
// The API server writes a long body as many small TLS records. By default
// OpenSSL reads each one with two recv calls (header, then body); reading
// ahead takes whatever has arrived, up to this much, in one. Only with our
// libcurl, which counts records read ahead as data waiting (see
// cmake/patches): the stock one would wait on the socket for them.
constexpr size_t kTlsReadAhead = 64 << 10;

CURLcode readAhead(CURL*, void* sslCtx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadAhead);
  return CURLE_OK;
}
#endif

}  // namespace

void ensureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// DNS answers shared by all slots, under libcurl's locks (one mutex per kind
// of data, taken exclusively even for shared access).
// TLS sessions are not shared: each slot's easy handle keeps its own, so a
// session is resumed by one handshake at a time. OpenSSL writes into the
// session a TLS 1.3 handshake resumes (its cipher), so two slots resuming one
// shared session on two threads at once race inside OpenSSL. A new slot pays
// one full handshake; a slot reconnecting resumes its own session.
// Connections and their SSL objects are not shared either: each slot's multi
// handle caches its own, and a slot passes between threads only through mu_.
// Our code touches an SSL only in the HTTP/2 health check, on the transfer's
// own connection in the thread running it, and never an SSL_SESSION.
struct Transport::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Share() { curl_share_cleanup(handle); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

// One easy handle on its own multi handle, whose connection cache keeps the
// slot's connection between requests. A thread takes a slot for one attempt,
// so connections are reused across threads but never used by two at once.
struct Transport::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::vector<int> sockets;  // open sockets of this slot's connections, oldest first

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);  // closes the slot's connections
  }

  static curl_socket_t openSocket(void* self, curlsocktype, struct curl_sockaddr* addr) {
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd >= 0) static_cast<Slot*>(self)->sockets.push_back(fd);
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
  }
  static int closeSocket(void* self, curl_socket_t fd) {
    auto& s = static_cast<Slot*>(self)->sockets;
    s.erase(std::remove(s.begin(), s.end(), fd), s.end());
    return ::close(fd);
  }
  int currentSocket() const { return sockets.empty() ? -1 : sockets.back(); }
};

namespace {

struct TransferState {
  CURL* easy;
  const TransferSpec* spec;
  TransferResult* result;
  bool sinkReset = false;
  // Why onBody refused a piece, which libcurl reports only as a write error.
  enum class BodyStop { None, BySink, TooLarge } bodyStop = BodyStop::None;
  uint64_t bodyBytes = 0;  // taken so far

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* st = static_cast<TransferState*>(userdata);
  size_t n = size * count;
  st->bodyBytes += n;
  long status = st->status();
  bool ok = isSuccessStatus(status);
  if (ok && st->spec->sink != nullptr) {
    if (!st->sinkReset) {
      st->sinkReset = true;
      if (st->spec->sink->reset) st->spec->sink->reset();
    }
    if (!st->spec->sink->write(std::string_view(data, n))) {
      st->bodyStop = TransferState::BodyStop::BySink;
      return 0;
    }
    return n;
  }
  std::string& body = st->result->body;
  size_t cap = ok ? kMaxPlainBody : kMaxErrorBody;
  if (body.size() >= cap) {
    if (ok) {
      st->bodyStop = TransferState::BodyStop::TooLarge;
      return 0;
    }
    return n;  // the rest of an error answer is read and dropped
  }
  body.append(data, std::min(n, cap - body.size()));
  return n;
}

bool connectionLostCode(CURLcode code) {
  switch (code) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Sets the handle up for one attempt: method and body, headers, response
// handling, protocol and TLS, proxy, client certificate, basic credentials.
// headers and connectTo hold lists the handle points to: they must outlive
// the transfer.
void setUpHandle(CURL* easy, const TransferSpec& spec, const TransportSettings& settings,
                 TransferState& state, Slist& headers, Slist& connectTo) {
  bool hasBody = spec.body != nullptr && !spec.body->empty();
  if (spec.method == "GET" && !hasBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (hasBody) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, spec.body->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body->size()));
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
  }

  append(headers, "User-Agent: " + settings.userAgent);
  append(headers, "Accept: application/json, */*");
  if (hasBody) append(headers, "Content-Type: application/json");
  append(headers, "Expect:");
  for (const auto& h : spec.headers) append(headers, h);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
#ifdef CURL_PENDING_SEES_READ_AHEAD
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &readAhead);
#endif

  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   settings.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);

  // Always explicit, so libcurl never consults the proxy variables itself.
  curl_easy_setopt(easy, CURLOPT_PROXY, settings.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (settings.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!settings.caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings.caFile.c_str());
  } else if (!settings.caData.empty()) {
    curl_blob blob{const_cast<char*>(settings.caData.data()), settings.caData.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!settings.connectTo.empty()) {
    append(connectTo, settings.connectTo);
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo.get());
  }
  if (!spec.certPem.empty()) {
    curl_blob cert{const_cast<char*>(spec.certPem.data()), spec.certPem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(spec.keyPem.data()), spec.keyPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  } else if (!spec.certFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLCERT, spec.certFile.c_str());
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY, spec.keyFile.c_str());
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!spec.username.empty() || !spec.password.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_USERNAME, spec.username.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, spec.password.c_str());
  }
}

// How the transfer loop ended: libcurl was done, `cancelled` said stop, or
// the loop gave up (stop holds why).
struct LoopEnd {
  bool cancelled = false;
  std::optional<TransferStop> stop;
};

// Runs the transfer until libcurl is done with it, or this loop lets go of
// it: cancellation, a failure of libcurl's loop, or what TransferWatch finds.
LoopEnd runTransfer(CURLM* multi, CURL* easy, const TransferSpec& spec, const TransportSettings& settings,
                    const std::function<int()>& currentSocket, Http2HealthCheck& health,
                    const TransferState& state) {
  TransferWatch watch(easy, spec, settings, currentSocket, health);
  uint64_t bodyBytesBefore = 0;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      return {false, TransferStop{curl_multi_strerror(mc)}};
    }
    if (running == 0) return {};
    if (spec.cancelled && spec.cancelled()) return {true, std::nullopt};
    // Real time, not the injected Clock: libcurl's poll and the bytes it waits for run on it.
    if (auto stop = watch.check(SteadyClock::now())) return {false, std::move(stop)};
    // A long body streams in as many small pieces; waking for each costs
    // more than taking them. Once a body is long, let a burst gather before
    // the next wake-up. Short answers and watch events never wait.
    if (!spec.watch && state.bodyBytes >= kLongBody && state.bodyBytes != bodyBytesBefore) {
      std::this_thread::sleep_for(kGatherPause);
    }
    bodyBytesBefore = state.bodyBytes;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kLoopTick.count()), nullptr);
  }
}

// Fills in the result of a transfer that has ended: how it ended, status,
// HTTP version, Retry-After, and the error in its final text. Returns
// whether the connection is in an unknown state and must not be reused.
bool readOutcome(CURLM* multi, CURL* easy, const TransferSpec& spec, const TransferState& state,
                 const char* errbuf, const LoopEnd& loop, TransferResult& result) {
  bool dropSlot = false;
  CURLcode code = CURLE_OK;
  bool finished = false;
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      code = msg->data.result;
      finished = true;
    }
  }
  result.status = state.status();
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  result.httpVersion = version == CURL_HTTP_VERSION_2_0 ? "2" : version == CURL_HTTP_VERSION_1_0 ? "1.0" : "1.1";
  if (struct curl_header* h = nullptr;
      curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h != nullptr) {
    result.retryAfter = std::string(h->value);
  }

  auto prefix = goMethod(spec.method) + " " + quote(spec.displayUrl) + ": ";
  auto fail = [&](TransferEnd end, const std::string& detail) {
    result.end = end;
    result.err = Error(prefix + detail);
  };
  if (!finished || loop.cancelled) {
    // The loop stopped a transfer still under way: its connection is in an
    // unknown state, so it goes with the slot.
    dropSlot = true;
    if (loop.cancelled) {
      result.end = TransferEnd::Aborted;
    } else if (loop.stop) {
      fail(loop.stop->connectionLost ? TransferEnd::ConnectionLost : TransferEnd::Failed, loop.stop->why);
    } else {
      fail(TransferEnd::Failed, "transfer stopped");
    }
  } else if (code != CURLE_OK) {
    dropSlot = true;
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    if (state.bodyStop == TransferState::BodyStop::BySink) {
      result.end = TransferEnd::Aborted;
    } else if (state.bodyStop == TransferState::BodyStop::TooLarge) {
      fail(TransferEnd::TooLarge, "response body too large");
    } else {
      std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
      TransferEnd end = TransferEnd::Failed;
      if (code == CURLE_COULDNT_CONNECT && osErrno == ECONNREFUSED) {
        end = TransferEnd::ConnectionRefused;
      } else if (connectionLostCode(code) || osErrno == ECONNRESET || osErrno == EPIPE) {
        end = TransferEnd::ConnectionLost;
      }
      fail(end, detail);
    }
  } else {
    result.end = TransferEnd::Response;
    // An empty successful body still starts afresh.
    if (isSuccessStatus(result.status) && spec.sink != nullptr && !state.sinkReset && spec.sink->reset) {
      spec.sink->reset();
    }
  }
  // A failed transfer has no status, whatever part of an answer it read.
  if (result.err) result.status = 0;
  return dropSlot;
}

}  // namespace

Transport::Transport(TransportSettings settings) : settings_(std::move(settings)) {
  ensureCurlInitialized();
  share_ = std::make_unique<Share>();
}

Transport::~Transport() = default;

std::unique_ptr<Transport::Slot> Transport::takeSlot() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  return std::make_unique<Slot>();
}

void Transport::returnSlot(std::unique_ptr<Slot> slot) {
  MutexLock lock(mu_);
  if (idle_.size() < settings_.maxIdleConnections) idle_.push_back(std::move(slot));
  // Otherwise the slot and its connection are dropped here.
}

TransferResult Transport::perform(const TransferSpec& spec) {
  TransferResult result;
  auto slot = takeSlot();
  CURL* easy = slot->easy;
  curl_easy_reset(easy);

  char errbuf[CURL_ERROR_SIZE] = {0};
  TransferState state{easy, &spec, &result};

  curl_easy_setopt(easy, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, spec.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // Every new connection resolves the server's name afresh, so an address
  // that changed or went away is seen at once rather than a minute later.
  curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Slot::openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, slot.get());
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Slot::closeSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, slot.get());
  Slist headers, connectTo;
  setUpHandle(easy, spec, settings_, state, headers, connectTo);

  Http2HealthCheck health(settings_.health);
  curl_multi_add_handle(slot->multi, easy);
  const LoopEnd loop =
      runTransfer(slot->multi, easy, spec, settings_, [&slot] { return slot->currentSocket(); }, health, state);
  const bool dropSlot = readOutcome(slot->multi, easy, spec, state, errbuf, loop, result);

  curl_multi_remove_handle(slot->multi, easy);
  // Credentials set on the handle are not kept past the attempt.
  curl_easy_reset(easy);
  if (dropSlot) {
    slot.reset();
  } else {
    returnSlot(std::move(slot));
  }
  return result;
}

}  // namespace rebalancer::kube

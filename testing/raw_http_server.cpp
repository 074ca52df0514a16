/*
 * Serves canned answers on loopback sockets, with one thread that accepts and another for each
 * connection. A connection's thread reads a request, has it recorded and matched to a route under
 * the mutex, then writes the answer with the mutex released. That mutex also guards the set of
 * open sockets, the worker list and the stall count, while the stop flag and the byte count are
 * atomic. Stopping sets the flag, shuts the open sockets down to wake blocked threads, and joins
 * the accepting thread before the workers.
 */
#include "testing/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "testing/test_certs.h"

namespace testing_support {

namespace {

// One accepted connection, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;

  ssize_t send(const char* p, size_t n) const {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default
    // end the test process.
    if (ssl == nullptr) return ::send(fd, p, n, MSG_NOSIGNAL);
    // SSL_write takes an int length, so one call is capped at 2^30 bytes and sendAll loops for the
    // rest.
    const int w = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    return w > 0 ? w : -1;
  }
  ssize_t recv(char* p, size_t n) const {
    if (ssl == nullptr) return ::recv(fd, p, n, 0);
    const int r = SSL_read(ssl, p, static_cast<int>(n));
    // A clean TLS close becomes 0, the value recv gives for end of stream on a plain socket; other
    // failures become -1.
    return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
};

}  // namespace

RawAnswer jsonAnswer(int status, std::string body) {
  RawAnswer a;
  a.head = "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Type: application/json\r\n";
  a.body = std::move(body);
  return a;
}

RawAnswer htmlAnswer(int status, std::string page) {
  RawAnswer a;
  a.head = "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Type: text/html\r\nServer: edge-proxy\r\n";
  a.body = std::move(page);
  return a;
}

struct RawHttpServer::Impl {
  int listenFd = -1;
  int port = 0;
  SSL_CTX* tls = nullptr;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable stopped;  // wakes stalled answers
  uint64_t stallsEnded = 0;         // endStalls() calls so far
  mutable std::condition_variable requestSeen;
  std::vector<RawRoute> routes;
  std::vector<RawRequest> requests;
  std::set<int> open;  // connection sockets
  // Finished workers stay here too, until stop() joins them.
  std::vector<std::thread> workers;
  std::atomic<uint64_t> bytesSent{0};

  void acceptLoop();
  void serve(const Conn& c);
  bool sendAll(const Conn& c, const std::string& data, size_t writeSize = 0);
  bool sendPiece(const Conn& c, const std::string& piece, bool chunked, size_t writeSize);
  bool answer(const Conn& c, const RawAnswer& a);
  std::optional<RawAnswer> find(const RawRequest& r);
};

bool RawHttpServer::Impl::sendAll(const Conn& c, const std::string& data, size_t writeSize) {
  size_t off = 0;
  while (off < data.size()) {
    // Checked before each write, so even an endless answer ends once the server stops.
    if (stopping) return false;
    const size_t want = writeSize > 0 ? std::min(writeSize, data.size() - off) : data.size() - off;
    ssize_t n = c.send(data.data() + off, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
    bytesSent += static_cast<uint64_t>(n);
  }
  return true;
}

bool RawHttpServer::Impl::sendPiece(const Conn& c, const std::string& piece, bool chunked, size_t writeSize) {
  // A chunk of size zero marks the end of a chunked body, so an empty piece must send nothing at
  // all.
  if (piece.empty()) return true;
  if (!chunked) return sendAll(c, piece, writeSize);
  char size[32];
  // Chunk sizes are hexadecimal: a piece of 300 bytes is announced as 12c.
  snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return sendAll(c, size) && sendAll(c, piece, writeSize) && sendAll(c, "\r\n");
}

// False when the connection must close after the answer.
bool RawHttpServer::Impl::answer(const Conn& c, const RawAnswer& a) {
  using F = RawAnswer::Framing;
  bool chunked = a.framing == F::Chunked;
  // A 5-byte body, 3 repeats of 10 bytes and a 2-byte tail make 37. An endless repeat adds nothing
  // here, as it has no length to declare.
  uint64_t total = a.body.size() + a.tail.size() +
                   (a.repeatCount > 0 ? a.repeat.size() * static_cast<uint64_t>(a.repeatCount) : 0);
  std::string head = a.head;
  if (head.empty()) {
    // Nothing at all, not even a status line.
  } else if (a.framing == F::Length) {
    head += "Content-Length: " + std::to_string(a.declaredLength.value_or(total)) + "\r\n";
  } else if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Connection: close\r\n";
  }
  if (!head.empty()) head += "\r\n";
  if (!sendAll(c, head) || !sendPiece(c, a.body, chunked, a.writeSize)) return false;

  if (!a.repeat.empty() && a.repeatCount != 0) {
    // Repeats go out in blocks of about 64 KiB.
    size_t perBlock = std::max<size_t>(1, (64 << 10) / a.repeat.size());
    // A repeat of 1000 bytes goes 65 to a block, so 150 of them leave as 65, 65 and 20. One longer
    // than 64 KiB makes a block by itself.
    std::string block;
    for (size_t i = 0; i < perBlock; ++i) block += a.repeat;
    int64_t left = a.repeatCount;
    // A negative count is not lowered and never reaches 0, so an endless repeat leaves this loop
    // only through a failed send, and the tail is not sent.
    while (left != 0) {
      if (left > 0 && static_cast<uint64_t>(left) < perBlock) {
        std::string last;
        for (int64_t i = 0; i < left; ++i) last += a.repeat;
        if (!sendPiece(c, last, chunked, a.writeSize)) return false;
        break;
      }
      if (!sendPiece(c, block, chunked, a.writeSize)) return false;
      if (left > 0) left -= static_cast<int64_t>(perBlock);
    }
  }
  if (!sendPiece(c, a.tail, chunked, a.writeSize)) return false;

  if (a.stall) {
    std::unique_lock<std::mutex> lock(mu);
    // Comparing with the count seen at the start lets one endStalls() call free every answer
    // waiting now, while an answer that stalls later waits for the next call.
    const uint64_t ended = stallsEnded;
    stopped.wait(lock, [&] { return stopping.load() || stallsEnded != ended; });
    if (stopping || !chunked) return false;
    // Released before writing, since a slow client can block the send while other connections and
    // stop() need the mutex.
    lock.unlock();
    return sendAll(c, "0\r\n\r\n");
  }
  if (chunked) return sendAll(c, "0\r\n\r\n");
  if (a.framing == F::Close) return false;
  // The connection can carry another request only if the client got exactly the length it was
  // told. Declaring 100 and sending 37 returns false, and the close then shows the client that the
  // body was cut.
  return !a.declaredLength || *a.declaredLength == total;
}

std::optional<RawAnswer> RawHttpServer::Impl::find(const RawRequest& r) {
  std::lock_guard<std::mutex> lock(mu);
  // Recorded before the routes are tried, so unmatched requests are listed too, and a waiter may
  // wake before the answer has been sent.
  requests.push_back(r);
  requestSeen.notify_all();
  for (const auto& route : routes) {
    if (route.method != r.method || route.path != r.path) continue;
    if (route.query && *route.query != r.query) continue;
    if (!route.queryContains.empty() && r.query.find(route.queryContains) == std::string::npos) continue;
    // The answer is returned as a copy, so clearRoutes() cannot take it away while it is being
    // sent.
    return route.answer;
  }
  return std::nullopt;
}

// Handles the requests of one connection in turn until the peer closes, a read fails, the request
// line lacks its two spaces or answer() returns false. Bytes read beyond one request stay in buf
// and begin the next.
void RawHttpServer::Impl::serve(const Conn& c) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > (1 << 20)) return;
      ssize_t n = c.recv(chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);

    // Request line, then the one header that matters here: the body's length.
    RawRequest req;
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    req.method = head.substr(0, sp1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    // The target /a?x=1 splits into /a and x=1. Without a question mark q is npos, and substr
    // takes the whole target.
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    size_t bodyLen = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
      // 17 is the length of the CRLF and the header name with its colon; strtoul skips blanks
      // before the digits.
      bodyLen = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    }
    while (buf.size() < bodyLen) {
      ssize_t n = c.recv(chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    // The body is not kept, but it must leave buf or it would be read as the next request line.
    buf.erase(0, bodyLen);

    auto found = find(req);
    RawAnswer a = found ? *found
                        : jsonAnswer(404, R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
                                          R"("message":"the server could not find the requested resource",)"
                                          R"("reason":"NotFound","code":404})");
    if (!answer(c, a)) return;
  }
}

void RawHttpServer::Impl::acceptLoop() {
  while (!stopping) {
    pollfd p{listenFd, POLLIN, 0};
    // The timeout makes the loop look at stopping at least about every 100 ms when no client
    // connects, so stop() can join this thread.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu);
    // Tested again under the lock that stop() holds while it shuts sockets down. A new connection
    // is either in open by then or closed here; otherwise its worker could block in a read and
    // keep stop() waiting.
    if (stopping) {
      ::close(fd);
      break;
    }
    open.insert(fd);
    workers.emplace_back([this, fd] {
      Conn c{fd};
      if (tls != nullptr) {
        c.ssl = SSL_new(tls);
        SSL_set_fd(c.ssl, fd);
        // The handshake runs on the worker, so a client slow to finish it does not hold up the
        // accepting thread.
        if (SSL_accept(c.ssl) == 1) serve(c);
        SSL_free(c.ssl);
      } else {
        serve(c);
      }
      std::lock_guard<std::mutex> l(mu);
      // Closed under the lock, so stop() never shuts down a reused number.
      open.erase(fd);
      ::close(fd);
    });
  }
}

RawHttpServer::RawHttpServer() : impl_(std::make_unique<Impl>()) {}

RawHttpServer::~RawHttpServer() {
  stop();
  // Workers use this context, so it is freed only after stop() has joined them.
  SSL_CTX_free(impl_->tls);
}

bool RawHttpServer::start(bool tls) {
  if (tls && impl_->tls == nullptr) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl_->tls, testCerts().serverCertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->tls, testCerts().serverKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  // The bind asked for port 0, which lets the kernel choose a free one; this reads back its
  // choice.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listenFd = fd;
  impl_->port = ntohs(addr.sin_port);
  // An earlier stop() leaves the flag set, and acceptLoop would return at once if it were not
  // cleared first.
  impl_->stopping = false;
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
  return true;
}

void RawHttpServer::stop() {
  if (impl_->listenFd < 0) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
    // Shutdown wakes a worker blocked on its socket but leaves the descriptor open for that worker
    // to close.
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
    impl_->stopped.notify_all();
  }
  // Joined first, so that no worker can be added after the list is swapped out below.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  // Joined without the lock, because each worker takes it to remove its socket before ending.
  for (auto& t : workers) t.join();
  ::close(impl_->listenFd);
  impl_->listenFd = -1;
}

void RawHttpServer::endStalls() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  ++impl_->stallsEnded;
  impl_->stopped.notify_all();
}

int RawHttpServer::port() const { return impl_->port; }

std::string RawHttpServer::url() const {
  return (impl_->tls != nullptr ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void RawHttpServer::route(RawRoute r) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes.push_back(std::move(r));
}

void RawHttpServer::clearRoutes() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes.clear();
}

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

uint64_t RawHttpServer::bytesSent() const { return impl_->bytesSent.load(); }

bool RawHttpServer::waitForRequest(const std::string& method, const std::string& path,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Requests recorded before the call count as well, so the wait returns at once if one already
  // matches.
  return impl_->requestSeen.wait_for(lock, timeout, [&] {
    for (const auto& r : impl_->requests)
      if (r.method == method && r.path == path) return true;
    return false;
  });
}

}  // namespace testing_support

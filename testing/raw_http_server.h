// RawHttpServer: a tiny HTTP/1.1 server on loopback (plain, or TLS with the
// test certificates) that answers each request with a canned, byte-exact
// answer chosen by method, path and query.
// Unlike the fake API server it can misbehave at the wire level: wrong or
// broken bodies, bodies of any size or with no end, and answers that stall.
// For tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RawAnswer {
  // Status line and header lines, each ending in CRLF, without the blank line.
  // The server adds the framing header (Content-Length or chunked) itself.
  // Empty: no status line and no headers either (only what follows, if anything).
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  std::string body;               // sent first
  std::string repeat;             // then this, repeatCount times (-1: without end)
  int64_t repeatCount = 0;
  std::string tail;               // then this
  enum class Framing {
    Length,   // Content-Length (declaredLength, or the true total)
    Chunked,  // one chunk per piece; the last chunk unless stall
    Close,    // no length; the connection closes after the body
  } framing = Framing::Length;
  std::optional<uint64_t> declaredLength;
  // Each write to the connection carries at most this many bytes (0: as the
  // pieces come). Over TLS every write is a record of its own.
  size_t writeSize = 0;
  // After the above, send nothing more and keep the connection open until
  // the server stops or endStalls(). Otherwise a Length answer whose declared
  // length is not met closes the connection (a truncated body).
  bool stall = false;
};

// A JSON answer with the given status and body.
RawAnswer jsonAnswer(int status, std::string body);
// An HTML page with the given status, as a proxy in front of the server sends.
RawAnswer htmlAnswer(int status, std::string page);

struct RawRoute {
  std::string method = "GET";
  std::string path;                  // exact, without the query
  std::optional<std::string> query;  // exact raw query when set ("" = none)
  std::string queryContains;         // "" matches any
  RawAnswer answer;
};

struct RawRequest {
  std::string method, path, query;
};

class RawHttpServer {
 public:
  RawHttpServer();
  ~RawHttpServer();  // stops
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // Binds 127.0.0.1 on a free port and serves on its own threads; with tls,
  // over TLS with testCerts()' server certificate.
  bool start(bool tls = false);
  // Closes every connection (stalled ones too) and joins the threads.
  void stop();
  int port() const;
  std::string url() const;  // http://127.0.0.1:port, or https://

  // The first matching route answers; later routes added for the same request
  // shape come after. Unmatched requests get a 404 Status answer.
  void route(RawRoute r);
  void clearRoutes();
  std::vector<RawRequest> requests() const;
  // Answers stalled now go on: a chunked one sends its last chunk (a watch
  // ends cleanly, its connection kept), any other closes its connection.
  // Answers that stall later wait again.
  void endStalls();
  // Bytes written so far in all answers (to see that an endless body was cut).
  uint64_t bytesSent() const;
  bool waitForRequest(const std::string& method, const std::string& path,
                      std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support

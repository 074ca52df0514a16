#include "testing/fake_api_watch.h"

#include <memory>
#include <string>
#include <vector>

#include "testing/fake_api_http.h"
#include "testing/fake_api_objects.h"
#include "testing/fake_api_socket.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace fake::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The real server picks a random span of 30 to 60 minutes when the client names none.
constexpr std::chrono::seconds kDefaultWatchTimeout{1800};
// How often an idle stream looks for a departed client and for the server stopping.
constexpr std::chrono::milliseconds kPollSlice{200};

enum class After { Live, End, Abort };

struct Stream {
  ClusterState* state = nullptr;
  std::shared_ptr<WatchQueue> queue;  // null when the watch never opened
  std::vector<std::string> pending;
  After after = After::Live;
  Clock::time_point deadline;
  std::chrono::milliseconds bookmarkInterval{0};
  Clock::time_point nextBookmark;
  int fd = -1;
};

std::string expiredLine(const std::string& message) {
  return watchEventLine("ERROR", statusJson(410, "Expired", message));
}

bool writeAll(httplib::DataSink& sink, const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (!sink.write(l.data(), l.size())) return false;
  return true;
}

// Takes the stream off the open count before the client can see it end, so
// that a client's next watch never finds this one still counted as open. It
// stays registered until the response is over, so that stop() still waits
// for its end to be written.
void close(Stream& s) {
  if (s.queue) s.state->retireWatch(s.queue);
}

// The stream's end, clean.
void done(Stream& s, httplib::DataSink& sink) {
  close(s);
  sink.done();
}

// One call of the chunked provider: send what is due, or wait a slice for it.
bool pump(Stream& s, httplib::DataSink& sink) {
  if (!s.pending.empty()) {
    std::vector<std::string> lines;
    lines.swap(s.pending);
    if (!writeAll(sink, lines)) return false;
  }
  if (s.after == After::End) {
    done(s, sink);
    return true;
  }
  if (s.after == After::Abort) {
    close(s);
    return false;
  }

  Clock::time_point now = Clock::now();
  if (now >= s.deadline) {
    done(s, sink);
    return true;
  }
  Clock::time_point wake = std::min(s.deadline, now + kPollSlice);
  if (s.bookmarkInterval.count() > 0) wake = std::min(wake, s.nextBookmark);

  std::vector<std::string> lines;
  bool ended = false, overflowed = false;
  s.state->waitWatch(*s.queue, wake, lines, ended, overflowed);
  if (!writeAll(sink, lines)) return false;
  // A reader that fell too far behind is cut off without a word, as the real
  // server does with an unresponsive watcher; it watches again from its last version.
  if (ended || overflowed) {
    done(s, sink);
    return true;
  }
  now = Clock::now();
  if (s.bookmarkInterval.count() > 0 && now >= s.nextBookmark) {
    std::string line = watchEventLine("BOOKMARK", bookmarkObjectJson(s.state->resourceVersion()));
    if (!sink.write(line.data(), line.size())) return false;
    s.nextBookmark = now + s.bookmarkInterval;
  }
  return !peerClosed(s.fd);
}

}  // namespace

void serveNodeWatch(const httplib::Request& req, httplib::Response& res, ClusterState& state,
                    std::chrono::milliseconds bookmarkInterval, WatchFault fault) {
  const std::string rv = param(req, "resourceVersion").value_or("");
  int64_t fromRv = -1;
  if (!rv.empty() && rv != "0") {
    auto v = parseInt(rv);
    if (!v || *v < 0) {
      sendStatus(res, 400, "BadRequest", "invalid resource version: " + rv);
      return;
    }
    fromRv = *v;
  }
  std::chrono::seconds timeout = kDefaultWatchTimeout;
  if (auto t = param(req, "timeoutSeconds"); t && !t->empty()) {
    auto v = parseInt(*t);
    if (!v || *v < 0) {
      sendStatus(res, 400, "BadRequest", "invalid value for timeoutSeconds: " + *t);
      return;
    }
    if (*v > 0) timeout = std::chrono::seconds(*v);
  }
  bool bookmarks = parseBool(param(req, "allowWatchBookmarks").value_or("")).value_or(false);

  auto s = std::make_shared<Stream>();
  s->state = &state;
  s->deadline = Clock::now() + timeout;
  if (bookmarks) s->bookmarkInterval = bookmarkInterval;
  s->nextBookmark = Clock::now() + s->bookmarkInterval;
  s->fd = connectionFd(req);

  switch (fault) {
    case WatchFault::EndEarly:
      s->after = After::End;
      break;
    case WatchFault::Error410:
      s->pending.push_back(expiredLine("too old resource version: " + (rv.empty() ? std::string("0") : rv) + " (" +
                                       std::to_string(state.oldestResourceVersion()) + ")"));
      s->after = After::End;
      break;
    case WatchFault::Garbage:
      s->pending.push_back("this is not JSON {\n");
      s->after = After::End;
      break;
    case WatchFault::None:
    case WatchFault::CloseMidBody:
      s->queue = state.openWatch(fromRv, s->pending);
      if (!s->queue) {
        s->pending = {expiredLine("too old resource version: " + std::to_string(fromRv) + " (" +
                                  std::to_string(state.oldestResourceVersion()) + ")")};
        s->after = After::End;
      } else if (fault == WatchFault::CloseMidBody) {
        s->after = After::Abort;
      }
      break;
  }

  res.status = 200;
  res.set_header("Cache-Control", "no-cache, private");
  res.set_chunked_content_provider(
      "application/json", [s](size_t, httplib::DataSink& sink) { return pump(*s, sink); },
      [s](bool) {
        if (s->queue) s->state->closeWatch(s->queue);
      });
}

}  // namespace fake::detail

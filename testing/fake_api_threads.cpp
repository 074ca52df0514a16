/*
 * Gives each queued connection its own thread, and finds this process's sockets on a port to cut
 * them off. A thread announces its end in a list, and the next enqueue joins those that did, so
 * finished threads do not pile up. Shutdown waits for connections still running, so idle ones hold
 * it up unless shutdownConnections cuts them first.
 */
#include "testing/fake_api_threads.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "testing/fake_api_socket.h"

namespace fake::detail {

ThreadPerConnection::~ThreadPerConnection() { shutdown(); }

void ThreadPerConnection::reapLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto f = std::find(finished_.begin(), finished_.end(), it->get_id());
    if (f == finished_.end()) {
      ++it;
      continue;
    }
    // A later thread may get the same id once this one is joined; left here, the id would make
    // that running thread look finished.
    finished_.erase(f);
    it->join();  // it has announced its end; the join is immediate
    it = threads_.erase(it);
  }
}

void ThreadPerConnection::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  reapLocked();
  // Started under the lock, so even a task that ends at once cannot announce itself before its
  // thread is in the list.
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn();
    std::lock_guard l(mu_);
    finished_.push_back(std::this_thread::get_id());
  });
}

void ThreadPerConnection::shutdown() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  // Joined without the lock, which each ending thread needs to announce itself.
  for (auto& t : all) t.join();
  std::lock_guard lock(mu_);
  finished_.clear();
}

namespace {

int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

bool connected(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

bool listening(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

// Calls `fn` with every socket of this process whose local port is `port`.
template <typename Fn>
void forEachSocketOnPort(int port, Fn fn) {
  // localPort gives -1 for anything but an internet socket, so a port of -1 would match all of
  // those.
  if (port <= 0) return;
  findOwnFd([&](int sock) {
    if (localPort(sock) == port) fn(sock);
    return false;
  });
}

}  // namespace

void shutdownConnections(int port) {
  forEachSocketOnPort(port, [](int sock) {
    // Accepted connections share the listener's local port; having a peer sets them apart.
    if (connected(sock)) ::shutdown(sock, SHUT_RDWR);
  });
}

void stopListening(int port) {
  forEachSocketOnPort(port, [](int sock) {
    if (listening(sock)) ::shutdown(sock, SHUT_RD);
  });
}

}  // namespace fake::detail

/*
 * Finds the socket behind a request by scanning the process's open descriptors, then lets a caller
 * break that connection or test whether the client has gone. The scan puts one descriptor after
 * another to a predicate, and the operations treat the -1 of a failed search as nothing to act on.
 * It reads /proc, so it needs Linux.
 */
#include "testing/fake_api_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fake::detail {
namespace {

bool addressOf(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  ip = buf;
  return true;
}

// Comparing both ports and the peer's address tells the two ends of a loopback connection apart:
// with a server on 8080 and a client on 50000, the server's end has local port 8080 and peer port
// 50000, the client's end the reverse. Descriptors that are not connected internet sockets fail
// one of the lookups.
bool matches(int fd, const httplib::Request& req) {
  sockaddr_storage local{}, peer{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  std::string localIp, peerIp;
  int localPort = 0, peerPort = 0;
  if (!addressOf(local, localIp, localPort) || !addressOf(peer, peerIp, peerPort)) return false;
  return localPort == req.local_port && peerPort == req.remote_port && peerIp == req.remote_addr;
}

}  // namespace

int findOwnFd(const std::function<bool(int fd)>& match) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips the . and .. entries and the descriptor that opendir itself holds, which closedir
    // ends.
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    if (match(static_cast<int>(fd))) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

int connectionFd(const httplib::Request& req) {
  if (req.ssl) return SSL_get_fd(req.ssl);
  return findOwnFd([&req](int fd) { return matches(fd, req); });
}

bool resetConnection(int fd) {
  if (fd < 0) return false;
  linger lg{1, 0};  // closing with a zero linger time sends RST instead of FIN
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) return false;
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return false;
  // dup2 closes the socket (its last reference) and leaves fd pointing at
  // /dev/null, where the library's remaining writes and its close are harmless.
  bool ok = dup2(devnull, fd) >= 0;
  close(devnull);
  return ok;
}

bool peerClosed(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  // The zero timeout makes this a check that does not wait; poll reports POLLHUP and POLLERR
  // without being asked.
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace fake::detail

#include "kube/http/socket_info.h"

#include <cstddef>
#include <cstring>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace rebalancer::kube {

namespace {

// The kernel's number for an established connection (tcpi_state); the
// header that names it clashes with <linux/tcp.h>.
constexpr uint8_t kTcpEstablished = 1;

bool tcpInfo(int fd, struct tcp_info& info, socklen_t& len) {
  std::memset(&info, 0, sizeof info);
  len = sizeof info;
  return fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
}

}  // namespace

std::optional<uint64_t> socketBytesReceived(int fd) {
  struct tcp_info info;
  socklen_t len;
  if (!tcpInfo(fd, info, len)) return std::nullopt;
  // Kernels too old to fill the field return a shorter structure.
  if (len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

bool socketEstablished(int fd) {
  struct tcp_info info;
  socklen_t len;
  return tcpInfo(fd, info, len) && info.tcpi_state == kTcpEstablished;
}

}  // namespace rebalancer::kube

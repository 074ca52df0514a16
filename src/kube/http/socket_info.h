// What the kernel knows about a TCP socket that libcurl drives: facts the
// transfer loop needs and libcurl does not report while a transfer runs.
#pragma once

#include <cstdint>
#include <optional>

namespace rebalancer::kube {

// Bytes received on the socket so far; nullopt when unknown.
std::optional<uint64_t> socketBytesReceived(int fd);

// Whether the TCP connection is established.
bool socketEstablished(int fd);

}  // namespace rebalancer::kube

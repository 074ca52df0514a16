// Raw socket control for the fake API server's faults and watches. The HTTP
// library does not hand its handlers the connection, so we find the socket by
// the addresses it reports (or through the TLS session).
#pragma once

#include <httplib.h>

#include <functional>

namespace fake::detail {

// The first of this process's open descriptors for which match is true, or
// -1. match sees every descriptor when it never says true.
int findOwnFd(const std::function<bool(int fd)>& match);

// The file descriptor of the connection that carried req, or -1.
int connectionFd(const httplib::Request& req);

// Aborts the connection with a TCP reset. The descriptor itself stays valid
// (it then points at /dev/null) because the HTTP library still owns and closes it.
bool resetConnection(int fd);

// True when the peer has closed its side of the connection.
bool peerClosed(int fd);

}  // namespace fake::detail

// SPDX-License-Identifier: MIT
// Small socket helpers the test fixtures share: a listening socket on a
// loopback address, its port, and a send that does not stop half-way.
#pragma once

#include <cstddef>

namespace orvtest {

// A stream socket bound to the loopback address of family (AF_INET:
// 127.0.0.1, AF_INET6: ::1, IPv6 only) on port (0: a free one), listening
// with backlog; close-on-exec, plus extra_type flags such as SOCK_NONBLOCK.
// Returns the socket, or -1 with errno set.
int listen_loopback(int family, int port, int backlog, int extra_type = 0);

// A stream socket connected to port on 127.0.0.1; close-on-exec.  Returns
// the socket, or -1 with errno set.
int connect_loopback(int port);

// The local port of a bound socket.
int local_port(int fd);

// Sends all len bytes (no SIGPIPE), repeating after EINTR.  Returns false
// when the peer is gone or the socket failed.
bool send_all(int fd, const char *data, size_t len);

} // namespace orvtest

// SPDX-License-Identifier: MIT
#include "support/sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orvtest {

int listen_loopback(int family, int port, int backlog, int extra_type)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | extra_type, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // SO_REUSEADDR lets a fixed port be bound again while earlier connections on it are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    // Any family other than AF_INET takes the IPv6 branch.
    if (family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *sin;
    } else {
        // IPV6_V6ONLY keeps the socket to IPv6 alone, so it never takes IPv4 traffic on the same
        // port.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
        sin6->sin6_addr = in6addr_loopback;
        len = sizeof *sin6;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, backlog) != 0) {
        // close may overwrite errno, so it is saved and put back. The caller then sees why bind or
        // listen failed.
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // This is a blocking connect. On loopback it succeeds once the listener's queue takes the
    // connection, before anyone accepts it.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int local_port(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The result of getsockname is not checked. Any family other than AF_INET is read as IPv6.
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

bool send_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 is treated as failure as well, so the loop cannot spin without making
        // progress.
        if (n <= 0)
            return false;
        // A partial send moves the window forward. For 10000 bytes of which send takes 4096, the
        // next pass sends the remaining 5904 bytes, starting at data+4096.
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace orvtest

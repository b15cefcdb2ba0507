// SPDX-License-Identifier: MIT
#include "support/silent_address.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/sockets.h"

namespace orvtest {

SilentAddress::SilentAddress(int family, int port)
{
    // With backlog 0, the queue holds a single pending connection, which the filler below takes
    // up.
    listen_fd_ = listen_loopback(family, port, 0);
    // On failure port_ stays 0 and ok() stays false.
    if (listen_fd_ < 0)
        return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The bound address is read back, so port 0 turns into the port the kernel chose, and the
    // filler connects to exactly this address.
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    filler_fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This connection sits in the accept queue and is never accepted. If it cannot be made,
    // filler_fd_ goes back to -1 and ok() reports false.
    if (filler_fd_ >= 0 && connect(filler_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(filler_fd_);
        filler_fd_ = -1;
    }
}

SilentAddress::~SilentAddress()
{
    if (filler_fd_ >= 0)
        close(filler_fd_);
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

} // namespace orvtest

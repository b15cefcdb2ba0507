// SPDX-License-Identifier: MIT
#include "support/relay_listener.h"
#include "support/sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvtest {

// The thread is started last, so run() only ever sees a listener, port and wake pipe that are
// fully set up.
RelayListener::RelayListener(const char *owner, std::function<void(int client)> serve)
    : serve_(std::move(serve))
{
    // Port 0 lets the kernel choose a free port, which local_port() then reads back. Up to 8
    // pending connections can queue while serve_ handles one client.
    listen_fd_ = listen_loopback(AF_INET, 0, 8);
    // A throwing constructor runs no destructor, so a listener opened before pipe2 failed is
    // closed here by hand.
    if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        if (listen_fd_ >= 0)
            close(listen_fd_);
        throw std::runtime_error(std::string(owner) + ": cannot listen");
    }
    port_ = local_port(listen_fd_);
    thread_ = std::thread([this] { run(); });
}

RelayListener::~RelayListener()
{
    char stop = 0;
    // Nobody reads the byte back, so the wake pipe stays readable for every current and later poll
    // in readable(), and run() ends. Without it, join would wait up to kIdleMs for the idle stop,
    // so a failed write terminates instead.
    if (write(wake_[1], &stop, 1) != 1)
        std::terminate();
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    close(listen_fd_);
}

bool RelayListener::readable(int fd) const
{
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready;
    while ((ready = poll(p, 2, kIdleMs)) < 0 && errno == EINTR) {
    }
    // A timeout (0), an error (-1) or a stop signal all give false, so run() ends after kIdleMs
    // with no connection or as soon as the relay stops.
    return ready > 0 && p[1].revents == 0;
}

void RelayListener::run()
{
    while (readable(listen_fd_)) {
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept only goes back to waiting, so one bad connection does not end the relay.
        if (client < 0)
            continue;
        serve_(client);
        close(client);
    }
}

} // namespace orvtest

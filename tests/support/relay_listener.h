// SPDX-License-Identifier: MIT
// The part every loopback relay fixture shares: a listener on a free port of
// 127.0.0.1, a background thread that serves one client at a time, and a
// stop signal that cuts every wait short.
#pragma once

#include <functional>
#include <thread>

namespace orvtest {

class RelayListener {
public:
    // Every wait is bounded by this; a relay left idle this long stops
    // accepting.
    static constexpr int kIdleMs = 30000;

    // Listens and starts the thread, which calls serve with each accepted
    // client and closes the client afterwards.  Throws std::runtime_error
    // naming owner when it cannot listen.
    RelayListener(const char *owner, std::function<void(int client)> serve);

    // Signals the stop, joins the thread and closes the listener.
    ~RelayListener();

    RelayListener(const RelayListener &) = delete;
    RelayListener &operator=(const RelayListener &) = delete;

    int port() const { return port_; }

    // Waits until fd is readable; false when stopping or idle too long.
    bool readable(int fd) const;

    // Becomes readable when the relay stops, for polls over several sockets.
    int stop_fd() const { return wake_[0]; }

private:
    void run();

    std::function<void(int)> serve_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
};

} // namespace orvtest

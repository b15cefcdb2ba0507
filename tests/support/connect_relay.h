// SPDX-License-Identifier: MIT
// A loopback CONNECT proxy that puts any server behind any target name: it
// answers every CONNECT with 200 and then relays the tunnel to one fixed
// port on 127.0.0.1, whatever host and port the request names.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/relay_listener.h"

namespace orvtest {

// Serves one client at a time on a background thread until destruction.
// A CONNECT head larger than kMaxHead, or one that stops arriving, drops
// that client without an answer.  Every wait is bounded by kIdleMs and is cut
// short when the relay stops, so a test never hangs on it; a relay left idle
// for kIdleMs stops accepting.
class ConnectRelay {
public:
    static constexpr size_t kMaxHead = 16384;
    static constexpr int kIdleMs = RelayListener::kIdleMs;

    // Listens on a free port of 127.0.0.1 and relays every tunnel to
    // target_port there.  after_reply, when given, follows the 200 reply in
    // the same write, as a proxy forging the server's answer would send it.
    // Throws std::runtime_error when it cannot listen.
    explicit ConnectRelay(int target_port, std::string after_reply = "");
    // Stops the relay, ending any open tunnel, and joins its thread.
    ~ConnectRelay();
    ConnectRelay(const ConnectRelay &) = delete;
    ConnectRelay &operator=(const ConnectRelay &) = delete;

    // The port the relay listens on.
    int port() const { return listener_.port(); }
    // The CONNECT request heads received so far, each up to and including
    // its empty line, in order.
    std::vector<std::string> heads() const;
    // How many tunnels reached the target port.
    int tunnels() const { return tunnels_.load(); }

private:
    void serve(int client);
    void relay(int a, int b) const;

    int target_port_;
    std::string after_reply_;
    std::atomic<int> tunnels_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    RelayListener listener_; // last: its thread stops before the rest goes
};

} // namespace orvtest

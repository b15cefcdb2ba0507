// SPDX-License-Identifier: MIT
#include "support/connect_relay.h"
#include "support/sockets.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvtest {

namespace {

constexpr size_t kRelayBuffer = 16384;

} // namespace

ConnectRelay::ConnectRelay(int target_port, std::string after_reply)
    : target_port_(target_port), after_reply_(std::move(after_reply)),
      listener_("ConnectRelay", [this](int client) { serve(client); })
{
}

ConnectRelay::~ConnectRelay() = default;

std::vector<std::string> ConnectRelay::heads() const
{
    std::lock_guard lock(mutex_);
    return heads_;
}

void ConnectRelay::serve(int client)
{
    // The client sends nothing after its CONNECT head until it has the
    // answer, so a read never takes bytes beyond the head.
    std::string head;
    char buf[kMaxHead];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() == kMaxHead)
            return;
        ssize_t n = listener_.readable(client) ? read(client, buf, kMaxHead - head.size()) : -1;
        if (n <= 0)
            return;
        head.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
    }
    int target = connect_loopback(target_port_);
    // The reply and whatever a forging proxy adds leave in one write, as a
    // proxy that wants them read together would send them.
    const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n" + after_reply_;
    if (target >= 0) {
        tunnels_++;
        if (send_all(client, reply.data(), reply.size()))
            relay(client, target);
        close(target);
    }
}

// Copies bytes both ways until either side ends or fails, the relay stops,
// or the tunnel stays silent for kIdleMs.
void ConnectRelay::relay(int a, int b) const
{
    char buf[kRelayBuffer];
    for (;;) {
        pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {listener_.stop_fd(), POLLIN, 0}};
        int ready = poll(p, 3, kIdleMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || p[2].revents != 0)
            return;
        for (int i = 0; i < 2; i++) {
            if (p[i].revents == 0)
                continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0 || !send_all(i == 0 ? b : a, buf, static_cast<size_t>(n)))
                return;
        }
    }
}

} // namespace orvtest

// SPDX-License-Identifier: MIT
#include "support/fault_relay.h"
#include "support/sockets.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvtest {

namespace {

// Both directions copy through one buffer of this size. A read towards the client may be smaller
// than this when a fault is near.
constexpr size_t kRelayBuffer = 16384;

} // namespace

FaultRelay::FaultRelay(int target_port, std::vector<RelayFault> plan)
    : target_port_(target_port), plan_(std::move(plan)),
      listener_("FaultRelay", [this](int client) { accept_one(client); })
{
}

FaultRelay::~FaultRelay() = default;

std::string FaultRelay::url() const
{
    return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<size_t> FaultRelay::delivered() const
{
    std::lock_guard lock(mutex_);
    return delivered_;
}

bool FaultRelay::faulted(size_t i) const
{
    std::lock_guard lock(mutex_);
    return i < faulted_.size() && faulted_[i];
}

void FaultRelay::accept_one(int client)
{
    {
        std::lock_guard lock(mutex_);
        delivered_.push_back(0);
        faulted_.push_back(false);
    }
    // accepted_ is touched without the lock because only the listener's thread calls accept_one.
    // The entries pushed above sit at this index, so serve's taps can write delivered_[index] and
    // faulted_[index]. Connections past the end of the plan get a default RelayFault, which
    // passes.
    size_t index = accepted_++;
    serve(client, index < plan_.size() ? plan_[index] : RelayFault{}, index);
}

void FaultRelay::serve(int client, const RelayFault &fault, size_t index)
{
    int target = connect_loopback(target_port_);
    // When the target refuses, the client is dropped at once and its entries stay at 0 bytes and
    // not faulted.
    if (target < 0)
        return;
    RelayTaps taps;
    taps.to_client = [this, index](const char *, size_t, size_t sent) {
        std::lock_guard lock(mutex_);
        delivered_[index] = sent;
    };
    taps.faulted = [this, index] {
        std::lock_guard lock(mutex_);
        faulted_[index] = true;
    };
    relay_with_fault(client, target, fault, listener_.stop_fd(), kIdleMs, taps);
    close(target);
}

void relay_with_fault(int client, int target, const RelayFault &fault, int stop_fd, int idle_ms,
                      const RelayTaps &taps)
{
    char buf[kRelayBuffer];
    size_t sent = 0;
    bool stalled = false;
    for (;;) {
        // A stalled connection only watches for the client going away.
        pollfd p[3] = {{client, POLLIN, 0}, {stalled ? -1 : target, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int ready = poll(p, 3, idle_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || p[2].revents != 0)
            break;
        if (p[0].revents != 0) {
            ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0 || (!stalled && !send_all(target, buf, static_cast<size_t>(n))))
                break;
            if (taps.from_client)
                taps.from_client(buf, static_cast<size_t>(n));
        }
        if (!stalled && p[1].revents != 0) {
            // The read is bounded so that sent lands exactly on fault.after. For example, with
            // after = 100 and sent = 90, at most 10 bytes are read, and the check below then fires
            // at 100 rather than somewhere past it.
            size_t room = fault.kind == RelayFault::pass ? sizeof buf : std::min(sizeof buf, fault.after - sent);
            ssize_t n = read(target, buf, room);
            if (n <= 0 || !send_all(client, buf, static_cast<size_t>(n)))
                break;
            sent += static_cast<size_t>(n);
            if (taps.to_client)
                taps.to_client(buf, static_cast<size_t>(n), sent);
        }
        // This check runs on every pass. A stalled connection calls taps.faulted again each time
        // the client sends, which sets the same flag again.
        if (fault.kind != RelayFault::pass && sent >= fault.after) {
            if (taps.faulted)
                taps.faulted();
            if (fault.kind == RelayFault::cut)
                break;
            // From here the target's slot in the poll set is -1, which poll ignores. Client bytes
            // are read but no longer forwarded, so only the client's close, the stop descriptor or
            // idle_ms ends the loop.
            stalled = true;
        }
    }
}

} // namespace orvtest

// SPDX-License-Identifier: MIT
// A loopback TCP relay that breaks connections on purpose: each connection
// it accepts is copied both ways to one fixed port on 127.0.0.1 (a proxy,
// for instance) and, by its plan, cut or stalled once a number of bytes
// has gone from the target back to the client.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/relay_listener.h"

namespace orvtest {

// What the relay does to one connection.
struct RelayFault {
    enum Kind {
        pass,  // copy until either side ends
        cut,   // after `after` bytes towards the client, close both sides
        stall, // after `after` bytes towards the client, copy nothing more
               // (the client's close still ends the connection)
    };
    Kind kind = pass;
    size_t after = 0;
};

// What a relayed connection tells while it copies; any may be empty.  They
// run on the copying thread.
struct RelayTaps {
    // Bytes read from the client (and passed on unless stalled).
    std::function<void(const char *data, size_t n)> from_client;
    // Bytes passed on to the client; sent is the total so far.
    std::function<void(const char *data, size_t n, size_t sent)> to_client;
    // The connection has reached its fault.
    std::function<void()> faulted;
};

// Copies bytes both ways between client and target until either side ends
// or fails, stop_fd becomes readable, neither side speaks for idle_ms, or
// the fault comes: a cut ends the copy, a stall copies nothing more and
// only watches for the client going away.  Closes neither descriptor.
void relay_with_fault(int client, int target, const RelayFault &fault, int stop_fd, int idle_ms,
                      const RelayTaps &taps);

// Serves one connection at a time on a background thread until destruction.
// Connection i (from 0) follows plan[i]; connections beyond the plan pass.
// Every wait is bounded by kIdleMs and cut short when the relay stops.
class FaultRelay {
public:
    static constexpr int kIdleMs = RelayListener::kIdleMs;

    // Listens on a free port of 127.0.0.1.  Throws std::runtime_error when
    // it cannot.
    FaultRelay(int target_port, std::vector<RelayFault> plan);
    // Stops the relay, ending any open connection, and joins its thread.
    ~FaultRelay();
    FaultRelay(const FaultRelay &) = delete;
    FaultRelay &operator=(const FaultRelay &) = delete;

    int port() const { return listener_.port(); }
    // "http://127.0.0.1:<port>", for HTTP_PROXY when the target is a proxy.
    std::string url() const;
    // Bytes sent towards the client on each connection so far, in order.
    std::vector<size_t> delivered() const;
    // True once connection i has reached its fault (cut or stalled).
    bool faulted(size_t i) const;

private:
    void accept_one(int client);
    void serve(int client, const RelayFault &fault, size_t index);

    int target_port_;
    std::vector<RelayFault> plan_;
    size_t accepted_ = 0; // touched by the relay's thread only
    mutable std::mutex mutex_;
    std::vector<size_t> delivered_;
    std::vector<bool> faulted_;
    RelayListener listener_; // last: its thread stops before the rest goes
};

} // namespace orvtest

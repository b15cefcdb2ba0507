// SPDX-License-Identifier: MIT
// A loopback TCP relay for clients that open several connections at once:
// each accepted connection is copied both ways to one fixed port on
// 127.0.0.1 on a thread of its own and, by the relay's plan, cut or stalled
// once a number of bytes has gone from the target back to the client.
// FaultRelay serves one connection at a time, which would hold back every
// connection of a parallel download but the first.
//
// On plain HTTP the relay also reads what passes: the request heads each
// client connection sent and the length of the first answer's head, so
// that a test knows the range a cut connection asked for and how much of
// the body got through.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_relay.h"

namespace orvtest {

class ParallelRelay {
public:
    // Every wait is bounded by this; a connection silent this long ends.
    static constexpr int kIdleMs = 30000;
    // The most client bytes kept per connection for request_heads.
    static constexpr size_t kMaxKeptRequestBytes = 64 * 1024;
    // The most answer bytes searched for the end of the first head.
    static constexpr size_t kMaxAnswerHead = 16 * 1024;

    // The fault of connection `index` (0 for the first accepted).  Called on
    // the relay's accepting thread only.
    using Plan = std::function<RelayFault(size_t index)>;

    // What one connection carried so far.
    struct Connection {
        std::vector<std::string> request_heads; // each up to and including "\r\n\r\n"
        size_t delivered = 0;     // bytes sent towards the client
        size_t answer_head = 0;   // length of the first answer's head; 0 until it is whole
        bool faulted = false;     // reached its cut or stall
        bool closed = false;      // the relay is done with it
    };

    // Listens on a free port of 127.0.0.1.  Throws std::runtime_error when
    // it cannot.
    ParallelRelay(int target_port, Plan plan);
    // Ends every open connection and joins all threads.
    ~ParallelRelay();
    ParallelRelay(const ParallelRelay &) = delete;
    ParallelRelay &operator=(const ParallelRelay &) = delete;

    int port() const { return port_; }
    // The connections accepted so far, in the order of acceptance.
    std::vector<Connection> connections() const;
    // How many connections have reached their fault.
    size_t faults() const;

private:
    void accept_loop();
    void serve(int client, size_t index, RelayFault fault);

    int target_port_;
    Plan plan_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1}; // readable once the relay stops
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Connection> connections_; // under mutex_
    std::vector<std::thread> workers_;    // touched by the accepting thread, then by the destructor
    std::thread acceptor_;
};

} // namespace orvtest

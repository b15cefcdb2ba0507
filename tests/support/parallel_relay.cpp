// SPDX-License-Identifier: MIT
#include "support/parallel_relay.h"
#include "support/sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>

namespace orvtest {

namespace {

// The queue of connections not yet accepted; a parallel download may connect many times at once
// before the acceptor takes the first.
constexpr int kBacklog = 64;

} // namespace

ParallelRelay::ParallelRelay(int target_port, Plan plan) : target_port_(target_port), plan_(std::move(plan))
{
    listen_fd_ = listen_loopback(AF_INET, 0, kBacklog);
    // Nothing reads the wake pipe before the destructor writes to it. The destructor does not run
    // when the constructor throws, so the listening socket is closed here.
    if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        if (listen_fd_ >= 0)
            close(listen_fd_);
        throw std::runtime_error("ParallelRelay: cannot listen");
    }
    port_ = local_port(listen_fd_);
    // The acceptor starts last, once every descriptor and port_ it uses is set.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ParallelRelay::~ParallelRelay()
{
    char stop = 0;
    // The acceptor returns without reading this byte, so the pipe stays readable. A stop that
    // cannot be sent would leave the join below waiting forever.
    if (write(wake_[1], &stop, 1) != 1)
        std::terminate();
    // The acceptor starts no worker after it has seen the stop, so the
    // list is complete once it has been joined.
    acceptor_.join();
    for (std::thread &t : workers_)
        t.join();
    // The descriptors are closed only after every thread that polls them has been joined.
    close(wake_[0]);
    close(wake_[1]);
    close(listen_fd_);
}

std::vector<ParallelRelay::Connection> ParallelRelay::connections() const
{
    std::lock_guard lock(mutex_);
    // The caller gets a copy made under the lock, while workers go on updating the live entries.
    return connections_;
}

size_t ParallelRelay::faults() const
{
    std::lock_guard lock(mutex_);
    // This also counts connections cut before any byte was sent, which serve marks faulted without
    // connecting.
    return static_cast<size_t>(
        std::count_if(connections_.begin(), connections_.end(), [](const Connection &c) { return c.faulted; }));
}

void ParallelRelay::accept_loop()
{
    for (;;) {
        // An idle relay waits for its stop, however long the test takes to
        // come back to it: only the connections' waits are bounded.
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Any error other than EINTR ends the loop, and no further connection is accepted.
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // When the stop and a client are ready together, the stop wins and that client is never
        // accepted.
        if (p[1].revents != 0)
            return;
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        size_t index;
        {
            std::lock_guard lock(mutex_);
            // The entry is added before its worker starts, so serve can always find it at this
            // index.
            index = connections_.size();
            connections_.emplace_back();
        }
        // The plan is called outside the lock and only on this thread.
        const RelayFault fault = plan_(index);
        try {
            workers_.emplace_back([this, client, index, fault] {
                serve(client, index, fault);
                close(client);
            });
        } catch (const std::system_error &) {
            // The client is closed untouched, and its entry keeps its default values.
            close(client);
        }
    }
}

// Relays one connection (relay_with_fault) and records what passes.
void ParallelRelay::serve(int client, size_t index, RelayFault fault)
{
    // Each update looks the entry up again under the lock: the acceptor may grow connections_
    // meanwhile, which would invalidate a kept reference.
    auto mark = [this, index](auto &&change) {
        std::lock_guard lock(mutex_);
        change(connections_[index]);
    };
    // A cut at 0 bytes never opens the target; the worker closes the client as soon as this
    // returns.
    if (fault.kind == RelayFault::cut && fault.after == 0) {
        mark([](Connection &c) {
            c.faulted = true;
            c.closed = true;
        });
        return;
    }
    int target = connect_loopback(target_port_);
    if (target < 0) {
        // An unreachable target closes the connection without marking it faulted.
        mark([](Connection &c) { c.closed = true; });
        return;
    }
    std::string request_bytes; // client bytes not yet split into heads
    size_t kept = 0;           // client bytes looked at for heads
    std::string answer;        // the first answer until its head is whole
    bool head_found = false;
    RelayTaps taps;
    taps.from_client = [&](const char *data, size_t n) {
        // Past 64 KiB, client bytes are no longer kept, so a head crossing that limit is never
        // recorded.
        if (kept >= kMaxKeptRequestBytes)
            return;
        const size_t take = std::min(n, kMaxKeptRequestBytes - kept);
        kept += take;
        request_bytes.append(data, take);
        // For "GET /a HTTP/1.1\r\n\r\nGET /b", the first head is recorded and "GET /b" waits for
        // more bytes.
        for (size_t end; (end = request_bytes.find("\r\n\r\n")) != std::string::npos;) {
            std::string head = request_bytes.substr(0, end + 4);
            request_bytes.erase(0, end + 4);
            mark([&head](Connection &c) { c.request_heads.push_back(std::move(head)); });
        }
    };
    taps.to_client = [&](const char *data, size_t n, size_t sent) {
        size_t head_end = 0;
        // Only the first answer's head is looked for; if it does not end within 16 KiB,
        // answer_head stays 0.
        if (!head_found && answer.size() < kMaxAnswerHead) {
            answer.append(data, std::min(n, kMaxAnswerHead - answer.size()));
            size_t end = answer.find("\r\n\r\n");
            if (end != std::string::npos) {
                head_found = true;
                head_end = end + 4;
            }
        }
        mark([sent, head_end](Connection &c) {
            c.delivered = sent;
            if (head_end != 0)
                c.answer_head = head_end;
        });
    };
    taps.faulted = [&] { mark([](Connection &c) { c.faulted = true; }); };
    // Passing wake_[0] lets the destructor's stop end this relay too, not only the acceptor.
    relay_with_fault(client, target, fault, wake_[0], kIdleMs, taps);
    close(target);
    // The client is still open at this point; the worker lambda closes it after serve returns.
    mark([](Connection &c) { c.closed = true; });
}

} // namespace orvtest

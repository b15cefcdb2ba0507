#include "support/fault_relay.h"
#include "support/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace orvtest {

namespace {

constexpr size_t kRelayBuffer = 16384;

} // namespace

FaultRelay::FaultRelay(int target_port, std::vector<RelayFault> plan)
    : target_port_(target_port), plan_(std::move(plan))
{
    listen_fd_ = listen_loopback(AF_INET, 0, 8);
    if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        if (listen_fd_ >= 0)
            close(listen_fd_);
        throw std::runtime_error("FaultRelay: cannot listen");
    }
    port_ = local_port(listen_fd_);
    thread_ = std::thread([this] { run(); });
}

FaultRelay::~FaultRelay()
{
    char stop = 0;
    if (write(wake_[1], &stop, 1) != 1)
        std::terminate();
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    close(listen_fd_);
}

std::string FaultRelay::url() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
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

// Waits until fd is readable; false when stopping or idle too long.
bool FaultRelay::wait(int fd) const
{
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready;
    while ((ready = poll(p, 2, kIdleMs)) < 0 && errno == EINTR) {
    }
    return ready > 0 && p[1].revents == 0;
}

void FaultRelay::run()
{
    size_t index = 0;
    while (wait(listen_fd_)) {
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        {
            std::lock_guard lock(mutex_);
            delivered_.push_back(0);
            faulted_.push_back(false);
        }
        serve(client, index < plan_.size() ? plan_[index] : RelayFault{}, index);
        index++;
        close(client);
    }
}

// Copies bytes both ways until either side ends or fails, the relay stops,
// the connection stays silent for kIdleMs, or its fault comes.
void FaultRelay::serve(int client, const RelayFault &fault, size_t index)
{
    int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (target < 0 || connect(target, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (target >= 0)
            close(target);
        return;
    }
    char buf[kRelayBuffer];
    size_t sent = 0;
    bool stalled = false;
    for (;;) {
        // A stalled connection only watches for the client going away.
        pollfd p[3] = {{client, POLLIN, 0}, {stalled ? -1 : target, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int ready = poll(p, 3, kIdleMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || p[2].revents != 0)
            break;
        if (p[0].revents != 0) {
            ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0 || (!stalled && !send_all(target, buf, static_cast<size_t>(n))))
                break;
        }
        if (!stalled && p[1].revents != 0) {
            size_t room = fault.kind == RelayFault::pass ? sizeof buf : std::min(sizeof buf, fault.after - sent);
            ssize_t n = read(target, buf, room);
            if (n <= 0 || !send_all(client, buf, static_cast<size_t>(n)))
                break;
            sent += static_cast<size_t>(n);
            std::lock_guard lock(mutex_);
            delivered_[index] = sent;
        }
        if (fault.kind != RelayFault::pass && sent >= fault.after) {
            {
                std::lock_guard lock(mutex_);
                faulted_[index] = true;
            }
            if (fault.kind == RelayFault::cut)
                break;
            stalled = true;
        }
    }
    close(target);
}

} // namespace orvtest

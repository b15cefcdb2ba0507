#include "support/connect_relay.h"
#include "support/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace orvtest {

namespace {

constexpr size_t kRelayBuffer = 16384;

} // namespace

ConnectRelay::ConnectRelay(int target_port, std::string after_reply)
    : target_port_(target_port), after_reply_(std::move(after_reply))
{
    listen_fd_ = listen_loopback(AF_INET, 0, 8);
    if (listen_fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        if (listen_fd_ >= 0)
            close(listen_fd_);
        throw std::runtime_error("ConnectRelay: cannot listen");
    }
    port_ = local_port(listen_fd_);
    thread_ = std::thread([this] { run(); });
}

ConnectRelay::~ConnectRelay()
{
    char stop = 0;
    if (write(wake_[1], &stop, 1) != 1)
        std::terminate();
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    close(listen_fd_);
}

std::vector<std::string> ConnectRelay::heads() const
{
    std::lock_guard lock(mutex_);
    return heads_;
}

// Waits until fd is readable; false when stopping or idle too long.
bool ConnectRelay::readable(int fd) const
{
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready;
    while ((ready = poll(p, 2, kIdleMs)) < 0 && errno == EINTR) {
    }
    return ready > 0 && p[1].revents == 0;
}

void ConnectRelay::run()
{
    while (readable(listen_fd_)) {
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        serve(client);
        close(client);
    }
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
        ssize_t n = readable(client) ? read(client, buf, kMaxHead - head.size()) : -1;
        if (n <= 0)
            return;
        head.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
    }
    int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port_));
    // The reply and whatever a forging proxy adds leave in one write, as a
    // proxy that wants them read together would send them.
    const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n" + after_reply_;
    if (target >= 0 && connect(target, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        tunnels_++;
        if (send_all(client, reply.data(), reply.size()))
            relay(client, target);
    }
    if (target >= 0)
        close(target);
}

// Copies bytes both ways until either side ends or fails, the relay stops,
// or the tunnel stays silent for kIdleMs.
void ConnectRelay::relay(int a, int b) const
{
    char buf[kRelayBuffer];
    for (;;) {
        pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake_[0], POLLIN, 0}};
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

// SPDX-License-Identifier: MIT
#include "support/tcp_pair.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace orvtest {

namespace {

// How long client_closed() and read_until() wait for the client.
constexpr int CLOSE_WAIT_MS = 5000;
constexpr int READ_WAIT_MS = 5000;

// Unlike the helper in sockets.h, this one reports nothing. It simply stops when the peer is gone.
void send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the client went away; the test sees what it read
        bytes.remove_prefix(size_t(n));
    }
}

} // namespace

TcpPair::TcpPair()
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed sin_port asks for a free port. getsockname then writes the chosen port into addr,
    // which the connect below reuses.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (listener >= 0)
            ::close(listener);
        throw std::runtime_error("TcpPair: cannot listen on 127.0.0.1");
    }
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The connect completes into the listen queue before accept runs, so one thread can make both
    // ends. The listener is closed once the pair exists.
    if (client_ < 0 || ::connect(client_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        (server_ = ::accept(listener, nullptr, nullptr)) < 0) {
        ::close(listener);
        if (client_ >= 0)
            ::close(client_);
        throw std::runtime_error("TcpPair: cannot connect over 127.0.0.1");
    }
    ::close(listener);
}

TcpPair::~TcpPair()
{
    // The feeder is joined first, so its thread never writes to server_ after it is closed.
    wait_fed();
    if (client_ >= 0)
        ::close(client_);
    if (server_ >= 0)
        ::close(server_);
}

int TcpPair::take_client()
{
    int fd = client_;
    // The record now owns the descriptor, and -1 keeps the destructor from closing it a second
    // time.
    client_ = -1;
    return fd;
}

void TcpPair::send(std::string_view bytes)
{
    send_all(server_, bytes);
}

void TcpPair::feed(std::string bytes, bool end_after)
{
    // An earlier feed is joined first, so only one feeder thread exists at a time and its bytes
    // come before the new ones.
    wait_fed();
    // The bytes are moved into the lambda, so the thread owns its copy whatever happens to the
    // caller's string.
    feeder_ = std::thread([this, bytes = std::move(bytes), end_after] {
        send_all(server_, bytes);
        if (end_after)
            ::shutdown(server_, SHUT_WR);
    });
}

void TcpPair::wait_fed()
{
    if (feeder_.joinable())
        feeder_.join();
}

void TcpPair::end()
{
    ::shutdown(server_, SHUT_WR);
}

void TcpPair::reset()
{
    // Lingering on with a zero timeout makes close drop any unsent data and send a reset instead
    // of a normal end of stream.
    linger lg{1, 0};
    ::setsockopt(server_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(server_);
    // -1 keeps the destructor, and any later close, away from a descriptor number that may already
    // be reused.
    server_ = -1;
}

std::string TcpPair::read_until(std::string_view mark)
{
    std::string out;
    char c;
    pollfd p{server_, POLLIN, 0};
    // One byte at a time, so that nothing after the mark is consumed.
    while (out.find(mark) == std::string::npos && ::poll(&p, 1, READ_WAIT_MS) > 0 &&
           ::recv(server_, &c, 1, 0) == 1)
        out += c;
    return out;
}

bool TcpPair::client_closed()
{
    pollfd p{server_, POLLIN, 0};
    char buf[4096];
    // Each wait lasts up to CLOSE_WAIT_MS. Data the client still sends is read and thrown away, so
    // the loop goes on until end of file, an error or a quiet spell.
    while (::poll(&p, 1, CLOSE_WAIT_MS) > 0) {
        ssize_t n = ::recv(server_, buf, sizeof buf, 0);
        if (n == 0)
            return true;
        // A reset counts as closed. Any other error gives false.
        if (n < 0)
            return errno == ECONNRESET;
    }
    return false;
}

} // namespace orvtest

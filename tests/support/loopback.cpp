// SPDX-License-Identifier: MIT
#include "support/loopback.h"
#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace orvtest {
namespace {

using Clock = std::chrono::steady_clock;

// errno must still hold the failed call's code when this runs, since the exception carries it.
[[noreturn]] void sys_fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

std::string numeric_address(const sockaddr_storage &ss)
{
    // buf starts empty, so a family other than IPv4 or IPv6 yields "".
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, buf, sizeof buf);
    return buf;
}

} // namespace

// ---- Peer -------------------------------------------------------------

Peer::Peer(LoopbackServer &server, int fd, int index, std::string remote)
    : server_(server), fd_(fd), index_(index), remote_(std::move(remote))
{
}

Peer::~Peer()
{
    // close sends any TLS close_notify before the descriptor goes. SSL_free accepts a null ssl_
    // for a plain connection.
    close();
    SSL_free(ssl_);
}

std::string Peer::server_name() const
{
    // The result is empty for a plain connection or when the client sent no SNI.
    const char *name = ssl_ != nullptr ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name != nullptr ? name : "";
}

bool Peer::stopping() const { return server_.stopping_.load(); }

// Each operation gets its own io_timeout, counted from when it starts, not from when the
// connection was accepted.
Clock::time_point Peer::deadline() const { return Clock::now() + server_.options_.io_timeout; }

Peer::Wait Peer::wait(short events, Clock::time_point deadline) const
{
    for (;;) {
        // A negative remainder means the deadline has passed. A readable wake eventfd, or a poll
        // error other than EINTR, counts as a stop even if fd_ is ready at the same time.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0)
            return Wait::timeout;
        pollfd fds[2] = {{fd_, events, 0}, {server_.wake_, POLLIN, 0}};
        int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || fds[1].revents != 0)
            return Wait::stopped;
        if (n == 0)
            return Wait::timeout;
        return Wait::ready;
    }
}

bool Peer::handshake()
{
    // ssl_ is stored before the checks, so the destructor frees it even when SSL_set_fd fails.
    ssl_ = SSL_new(server_.ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1)
        return false;
    // Partial writes let SSL_write_ex report fewer bytes than asked, and send_all then advances
    // its view. The moving buffer allows a retry with that view at a new address.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    auto until = deadline();
    for (;;) {
        // The error queue is cleared before each call, so SSL_get_error judges only this call.
        ERR_clear_error();
        int rc = SSL_accept(ssl_);
        if (rc == 1)
            return true;
        int err = SSL_get_error(ssl_, rc);
        // Any error other than wanting a read or a write, such as the client closing or a protocol
        // failure, ends the handshake as failed.
        short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0 || wait(events, until) != Wait::ready) {
            ERR_clear_error();
            return false;
        }
    }
}

bool Peer::fill()
{
    if (closed_)
        return false;
    auto until = deadline();
    char buf[65536];
    for (;;) {
        short events = POLLIN;
        if (ssl_ != nullptr) {
            size_t got = 0;
            ERR_clear_error();
            // One successful read appends what it got and returns. Callers loop on fill until they
            // have enough.
            if (SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) {
                inbuf_.append(buf, got);
                return true;
            }
            // A TLS read can need to write first, so the wait is then for POLLOUT rather than
            // POLLIN.
            int err = SSL_get_error(ssl_, 0);
            if (err == SSL_ERROR_WANT_WRITE)
                events = POLLOUT;
            else if (err != SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                return false;
            }
        } else {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                inbuf_.append(buf, static_cast<size_t>(n));
                return true;
            }
            // The socket is non-blocking (accept4 with SOCK_NONBLOCK). EAGAIN therefore means
            // wait, while 0 means the client ended its side.
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return false;
            if (errno == EINTR)
                continue;
        }
        if (wait(events, until) != Wait::ready)
            return false;
    }
}

std::string Peer::read_head()
{
    size_t end;
    // If the stream ends before a blank line, the partial bytes are returned and not recorded in
    // requests_.
    while ((end = inbuf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) {
            std::string partial;
            partial.swap(inbuf_);
            return partial;
        }
    // end points at the first CR of the terminator, so end + 4 includes the empty line. Bytes
    // after it, such as a body sent in the same packet, stay in inbuf_ for the next read.
    std::string head = inbuf_.substr(0, end + 4);
    inbuf_.erase(0, end + 4);
    std::lock_guard lock(server_.mutex_);
    server_.requests_.push_back(head);
    return head;
}

std::string Peer::read_some(size_t max)
{
    if (inbuf_.empty() && !fill())
        return {};
    // Buffered bytes are returned first, and fill runs only when the buffer is empty. An empty
    // result means end of stream, error, time-out or stop.
    std::string out = inbuf_.substr(0, max);
    inbuf_.erase(0, out.size());
    return out;
}

std::string Peer::read_exact(size_t n)
{
    // If the stream ends early, the result is shorter than n rather than a failure.
    while (inbuf_.size() < n && fill()) {
    }
    std::string out = inbuf_.substr(0, n);
    inbuf_.erase(0, out.size());
    return out;
}

std::string Peer::read_all()
{
    // This reads until end of stream, error, time-out or stop. Whatever arrived is returned in
    // every case.
    while (fill()) {
    }
    std::string out;
    out.swap(inbuf_);
    return out;
}

bool Peer::send_all(std::string_view bytes)
{
    if (closed_)
        return false;
    auto until = deadline();
    while (!bytes.empty()) {
        short events = POLLOUT;
        if (ssl_ != nullptr) {
            size_t put = 0;
            ERR_clear_error();
            // With partial writes enabled, put can be less than bytes.size(), and the loop sends
            // the rest.
            if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) == 1) {
                bytes.remove_prefix(put);
                continue;
            }
            int err = SSL_get_error(ssl_, 0);
            if (err == SSL_ERROR_WANT_READ)
                events = POLLIN;
            else if (err != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return false;
            }
        } else {
            // MSG_NOSIGNAL keeps a client that has gone from raising SIGPIPE. A send of 0 bytes
            // with data left counts as failure.
            ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || errno != EAGAIN)
                return false;
        }
        if (wait(events, until) != Wait::ready)
            return false;
    }
    return true;
}

bool Peer::write(std::string_view bytes) { return send_all(bytes); }

bool Peer::write_records(const std::vector<std::string> &pieces)
{
    // A corked socket holds what is written until it is uncorked, then
    // sends it together.
    int on = 1, off = 0;
    // With TLS, each send_all makes at least one record of its own. The cork holds them so they
    // reach the client together.
    if (setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0)
        return false;
    bool sent = true;
    for (const std::string &piece : pieces)
        sent = sent && send_all(piece);
    return setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off) == 0 && sent;
}

bool Peer::write_slowly(std::string_view bytes, std::chrono::milliseconds delay)
{
    // Each byte goes out in its own send followed by a pause. A stop during any pause returns
    // false at once.
    for (size_t i = 0; i < bytes.size(); i++)
        if (!send_all(bytes.substr(i, 1)) || !pause(delay))
            return false;
    return true;
}

void Peer::half_close()
{
    if (closed_)
        return;
    if (ssl_ != nullptr) {
        // close_notify goes out before the write half closes. The read side stays open, so the
        // client's reply can still be read.
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    shutdown(fd_, SHUT_WR);
}

void Peer::close()
{
    if (closed_)
        return;
    if (ssl_ != nullptr) {
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    ::close(fd_);
    closed_ = true;
}

void Peer::reset()
{
    if (closed_)
        return;
    // Lingering with a time of zero makes close send a reset instead of a FIN, discarding anything
    // unsent.
    linger lin{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
    ::close(fd_);
    closed_ = true;
}

void Peer::cut()
{
    if (closed_)
        return;
    ::close(fd_);
    closed_ = true;
}

bool Peer::wait_client_close()
{
    if (closed_)
        return false;
    auto until = deadline();
    for (;;) {
        // Anything the client still sends is discarded while this waits for its close.
        inbuf_.clear();
        if (!fill()) {
            // fill() fails for the end of stream and a reset alike; a time-out
            // or a stop shows as the deadline or the stop flag.
            return !stopping() && Clock::now() < until;
        }
    }
}

bool Peer::pause(std::chrono::milliseconds duration)
{
    // The wake eventfd is never read after stop writes to it. It stays readable, so once stopping,
    // every pause returns false immediately.
    pollfd wake{server_.wake_, POLLIN, 0};
    auto until = Clock::now() + duration;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return !stopping();
        int n = poll(&wake, 1, static_cast<int>(left));
        if (n > 0)
            return false;
    }
}

// ---- LoopbackServer ---------------------------------------------------

LoopbackServer::LoopbackServer(Handler handler, LoopbackOptions options)
    : handler_(std::move(handler)), options_(options)
{
    // With neither family enabled there would be nothing to listen on.
    if (!options_.ipv4 && !options_.ipv6)
        throw std::invalid_argument("LoopbackServer: no address family");
    // The two listeners share one port; a port taken on ::1 by someone else
    // makes a retry with a new port necessary.
    for (int attempt = 0; attempt < 20 && port_ == 0; attempt++) {
        // The first listener takes a free port. When both families are enabled, the ::1 listener
        // must then bind that same port.
        int first = listen_loopback(options_.ipv4 ? AF_INET : AF_INET6, 0, 64, SOCK_NONBLOCK);
        if (first < 0)
            sys_fail("listen");
        int port = local_port(first);
        int second = -1;
        if (options_.ipv4 && options_.ipv6 && (second = listen_loopback(AF_INET6, port, 64, SOCK_NONBLOCK)) < 0) {
            ::close(first);
            continue;
        }
        (options_.ipv4 ? listen4_ : listen6_) = first;
        if (second >= 0)
            listen6_ = second;
        port_ = port;
    }
    if (port_ == 0)
        throw std::runtime_error("LoopbackServer: no common port for 127.0.0.1 and ::1");
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
        sys_fail("eventfd");
    if (options_.tls != nullptr)
        ctx_ = options_.tls->server_ctx();
    options_.tls = nullptr;
    thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop()
{
    // stop can run twice, as from a test and then the destructor. The second call finds no
    // joinable thread, descriptors at -1 and a null ctx_, which SSL_CTX_free accepts.
    if (thread_.joinable()) {
        stopping_ = true;
        uint64_t one = 1;
        // An eventfd takes exactly an 8-byte counter.
        if (::write(wake_, &one, sizeof one) != sizeof one)
            std::terminate(); // the thread could never be woken
        thread_.join();
    }
    for (int *fd : {&listen4_, &listen6_, &wake_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
}

std::string LoopbackServer::url(const std::string &scheme) const
{
    return scheme + (listen4_ >= 0 || !options_.ipv6 ? "://127.0.0.1:" : "://[::1]:") + std::to_string(port_);
}

std::vector<std::string> LoopbackServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

bool LoopbackServer::wait_handled(int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // This returns whether the count was reached before the timeout. serve updates the count and
    // notifies under this mutex, so no change is missed.
    return changed_cv_.wait_for(lock, timeout, [&] { return handled_ >= n; });
}

bool LoopbackServer::wait_accepted(int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // accepted_ is atomic, but serve still increments it under mutex_, so this waiter cannot miss
    // the notification.
    return changed_cv_.wait_for(lock, timeout, [&] { return accepted_.load() >= n; });
}

void LoopbackServer::run()
{
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // SIGPIPE is blocked on this thread because writes made by OpenSSL do not pass MSG_NOSIGNAL.
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    while (!stopping_) {
        pollfd fds[3] = {{wake_, POLLIN, 0}, {listen4_, POLLIN, 0}, {listen6_, POLLIN, 0}};
        // The wait has no time limit. A disabled family's listener is -1, which poll ignores.
        if (poll(fds, 3, -1) < 0)
            continue;
        // A stop takes priority over pending connections, which are then left unaccepted.
        if (fds[0].revents != 0)
            break;
        for (int i = 1; i < 3 && !stopping_; i++) {
            if (fds[i].revents == 0)
                continue;
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            // serve runs on this thread, so connections are handled one at a time. The next accept
            // waits for the handler to return.
            serve(fd, numeric_address(ss));
        }
    }
}

void LoopbackServer::serve(int fd, const std::string &remote)
{
    int index;
    {
        std::lock_guard lock(mutex_);
        // index counts connections from 0 in order of acceptance.
        index = accepted_.fetch_add(1);
        changed_cv_.notify_all();
    }
    {
        // The peer lives in this inner scope, so its socket is closed before handled_ counts it. A
        // test waiting on wait_handled therefore sees the connection already closed.
        Peer peer(*this, fd, index, remote);
        if (ctx_ != nullptr && !peer.handshake()) {
            // A failed handshake still counts as handled, but the handler never runs for it.
            tls_failures_++;
        } else {
            try {
                handler_(peer);
            } catch (...) {
                // A throwing handler ends its connection, not the server.
            }
        }
    }
    std::lock_guard lock(mutex_);
    handled_++;
    changed_cv_.notify_all();
}

} // namespace orvtest

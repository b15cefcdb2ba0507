// SPDX-License-Identifier: MIT
// A scripted loopback server: tests decide byte for byte what a client sees.
//
// The server listens on 127.0.0.1 (and/or ::1) on a free port and runs one
// background thread that accepts connections one after another and calls the
// handler with a Peer for each.  A keep-alive test loops inside the handler
// over several requests on the same Peer; accepted() tells how many
// connections the client opened.  Example:
//
//     orvtest::LoopbackServer server([](orvtest::Peer &peer) {
//         peer.read_head();
//         peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
//     });
//     ... connect to 127.0.0.1:server.port() ...
//     EXPECT_EQ(server.requests().size(), 1u);
//
// Every wait of a Peer is bounded by LoopbackOptions::io_timeout and is cut
// short when the server stops, so a test never hangs on a client that went
// away or never came.  The destructor stops the server and joins its thread.
// The server thread blocks SIGPIPE for itself, so writing to a departed
// client fails instead of killing the test.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_ca.h"

namespace orvtest {

class LoopbackServer;

// The server's end of one accepted connection.  Reads return what arrived
// ("" at end of stream, on error, after io_timeout, or when the server stops);
// writes return false when the bytes could not all be sent.
class Peer {
public:
    int index() const { return index_; }               // 0 for the first accepted connection
    bool is_tls() const { return ssl_ != nullptr; }
    const std::string &remote_address() const { return remote_; } // numeric, without port
    // TLS: the server name indication the client sent ("" when none).
    std::string server_name() const;

    // Reads up to and including the first "\r\n\r\n" and returns it (also
    // appended to the server's request log).  Bytes after it stay buffered
    // for the next read.  Returns what was read so far when the stream ends
    // first (an incomplete head is not logged).
    std::string read_head();
    // Returns the buffered bytes, else the bytes of one read (at most max).
    std::string read_some(size_t max = 65536);
    // Reads exactly n bytes, fewer only when the stream ends or times out.
    std::string read_exact(size_t n);
    // Reads until the client closes its side.
    std::string read_all();

    bool write(std::string_view bytes);
    // TLS: sends each piece as a record of its own, all of them in one TCP
    // segment, so that the client receives them in one read (plain: the
    // pieces in one segment).
    bool write_records(const std::vector<std::string> &pieces);
    // Sends one byte at a time with a pause after each.
    bool write_slowly(std::string_view bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(5));

    // Ends the sending direction (TLS: close_notify first) and keeps reading possible.
    void half_close();
    // Orderly close (TLS: close_notify first).
    void close();
    // Close with a TCP reset (SO_LINGER 0): the client sees ECONNRESET.
    void reset();
    // Closes the socket without a TLS close_notify (same as close() for plain).
    void cut();

    // Waits until the client closes its side (end of stream); data that
    // arrives meanwhile is discarded.  False on timeout or server stop.
    bool wait_client_close();
    // Sleeps, returning early (false) when the server stops.
    bool pause(std::chrono::milliseconds duration);
    bool stopping() const;

private:
    friend class LoopbackServer;
    Peer(LoopbackServer &server, int fd, int index, std::string remote);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    enum class Wait { ready, timeout, stopped };
    Wait wait(short events, std::chrono::steady_clock::time_point deadline) const;
    std::chrono::steady_clock::time_point deadline() const;
    bool handshake();
    // One read of the socket into inbuf_; false at end, error, time-out or stop.
    bool fill();
    bool send_all(std::string_view bytes);

    LoopbackServer &server_;
    int fd_;
    int index_;
    std::string remote_;
    SSL *ssl_ = nullptr;
    std::string inbuf_;
    bool closed_ = false;
};

struct LoopbackOptions {
    bool ipv4 = true;                  // listen on 127.0.0.1
    bool ipv6 = false;                 // listen on ::1 (the same port when both are on)
    const TestCert *tls = nullptr;     // serve TLS with this certificate (copied at start)
    std::chrono::milliseconds io_timeout{10000}; // bound of every Peer wait
};

class LoopbackServer {
public:
    using Handler = std::function<void(Peer &)>;

    // Starts listening and accepting; throws std::runtime_error when it cannot.
    explicit LoopbackServer(Handler handler, LoopbackOptions options = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" style base for tests (scheme as given, IPv4 host).
    std::string url(const std::string &scheme = "http") const;

    // Connections the server thread has accepted so far.  A client's
    // connect (and even its request) completes before the thread accepts,
    // so after the client is done call wait_accepted(n) or wait_handled(n)
    // before comparing counts: a connection still in the listen queue is not
    // counted yet.
    int accepted() const { return accepted_.load(); }
    // Waits until n connections were accepted.  False on timeout.
    bool wait_accepted(int n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // TLS handshakes that failed (the handler is not called for those).
    int tls_failures() const { return tls_failures_.load(); }
    // Request heads read by Peer::read_head, in arrival order.
    std::vector<std::string> requests() const;
    // Waits until n connections were accepted and their handlers returned.
    bool wait_handled(int n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

    // Stops accepting, wakes a handler blocked in a Peer wait and joins the
    // thread.  Called by the destructor; idempotent.
    void stop();

private:
    friend class Peer;
    void run();
    void serve(int fd, const std::string &remote);

    Handler handler_;
    LoopbackOptions options_;
    SSL_CTX *ctx_ = nullptr;
    int listen4_ = -1, listen6_ = -1;
    int wake_ = -1; // eventfd, readable once stop() was called
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> tls_failures_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_cv_; // an accept or a handler finished
    int handled_ = 0;
    std::vector<std::string> requests_;
    std::thread thread_;
};

} // namespace orvtest

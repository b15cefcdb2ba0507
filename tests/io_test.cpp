// SPDX-License-Identifier: MIT
// Connection I/O over loopback: read-ahead, the line reader and its limits,
// time-outs, writes, and interrupted calls.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fetch/error.h"
#include "fetch/result.h"
#include "net/conn.h"
#include "net/io.h"
#include "support/handles.h"
#include "support/loopback.h"
#include "support/scoped.h"
#include "support/results.h"

using namespace orvfetch;

namespace {

using namespace std::chrono_literals;
using orvtest::LoopbackServer;
using orvtest::Peer;

using orvtest::ConnPtr;

// Opens a connection to the loopback server over IPv4 from an http URL with path "/". The URL is
// freed once fetch_conn_open returns. Callers check the result for null with ASSERT_NE.
ConnPtr open_to(const LoopbackServer &server)
{
    FetchUrl *url = fetchUrlMake("http", "127.0.0.1", server.port(), "/", nullptr, nullptr);
    ConnPtr conn(orvtest::last(fetch_conn_open(url, AF_INET, 0)));
    fetchUrlFree(url);
    return conn;
}

// Copies exactly line_len bytes, so each comparison checks the reported length as well as the
// bytes. The terminator is checked on its own.
std::string line_of(const FetchConn *conn) { return std::string(conn->line, conn->line_len); }

TEST(ConnRead, ReadAheadBytesComeFirstAndAlone)
{
    // One write carries the line and three bytes past it. "xyz" is sent only after the client
    // sends "g", so a read that waited on the socket for more than the held bytes would stall.
    LoopbackServer server([](Peer &peer) {
        peer.write("line one\nabc");
        if (peer.read_some(1) == "g")
            peer.write("xyz");
    });
    ConnPtr conn = open_to(server);
    ASSERT_NE(conn, nullptr);

    // getline takes in the whole first write and keeps what follows the newline as read-ahead: 12
    // bytes received minus 9 for "line one\n" leaves 3 ("abc").
    ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
    EXPECT_EQ(line_of(conn.get()), "line one");
    // The newline's place holds a NUL, so the line also works as a C string.
    EXPECT_EQ(conn->line[conn->line_len], '\0');
    ASSERT_EQ(conn->pending_len, 3u);

    char buf[10];
    // Three bytes are held: the read hands out those three, without waiting
    // for more from the socket (nothing more would come before our "g").
    ASSERT_EQ(orvtest::last(fetch_conn_read(conn.get(), buf, sizeof buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(conn->pending_len, 0u);

    // Sending "g" releases the server's "xyz". The loop then reads until a read returns 0, the end
    // of the stream.
    ASSERT_EQ(orvtest::last(fetch_conn_printf(conn.get(), "g")), 0);
    std::string rest;
    ssize_t n;
    while ((n = orvtest::last(fetch_conn_read(conn.get(), buf, sizeof buf))) > 0)
        rest.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(rest, "xyz");
    // A read asking for zero bytes returns 0, the same value as end of stream.
    EXPECT_EQ(orvtest::last(fetch_conn_read(conn.get(), buf, 0)), 0);
}

TEST(ConnGetline, SecondLineOfAPacketNeedsNoRead)
{
    LoopbackServer server([](Peer &peer) {
        peer.write("first\r\nsecond\n");
        peer.wait_client_close();
    });
    ConnPtr conn = open_to(server);
    ASSERT_NE(conn, nullptr);

    ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
    EXPECT_EQ(line_of(conn.get()), "first\r"); // the CR is the caller's to strip
    // The read-ahead holds "second\n": 6 letters plus the newline make 7.
    EXPECT_EQ(conn->pending_len, 7u);

    // A negative time-out fails every read that touches the socket, so the
    // second line must come from the read-ahead bytes alone.
    orvtest::ScopedSettings settings;
    fetchTimeout = -1;
    ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
    EXPECT_EQ(line_of(conn.get()), "second");
    EXPECT_EQ(conn->pending_len, 0u);

    // With nothing held, the next getline has to wait on the socket, so the negative time-out
    // fails it at once.
    EXPECT_EQ(orvtest::last(fetch_conn_getline(conn.get())), -1);
    EXPECT_STREQ(fetchLastErrString, strerror(ETIMEDOUT));
}

TEST(ConnGetline, LineArrivingByteByByte)
{
    LoopbackServer server([](Peer &peer) {
        // The status line arrives in pieces 2 ms apart. getline must keep reading until a newline
        // shows up. The next line may come in the same read as the first line's last bytes.
        peer.write_slowly("HTTP/1.1 200 OK\r\n", 2ms);
        peer.write("Next: x\r\n");
    });
    ConnPtr conn = open_to(server);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
    EXPECT_EQ(line_of(conn.get()), "HTTP/1.1 200 OK\r");
    ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
    EXPECT_EQ(line_of(conn.get()), "Next: x\r");
}

TEST(ConnGetline, LengthsAroundTheBufferSizes)
{
    struct Case {
        size_t len;
    };
    // Lengths on each side of 1024 and 2048, an empty line and one of 5000. Each is followed by
    // "tail", which must come out intact after the long line.
    const std::vector<Case> cases = {
        {0}, {1}, {1022}, {1023}, {1024}, {1025}, {2047}, {2048}, {5000},
    };
    LoopbackServer server([&](Peer &peer) {
        // peer.index() counts accepted connections, so the n-th connection the loop opens is
        // served cases[n].
        const Case &c = cases.at(static_cast<size_t>(peer.index()));
        peer.write(std::string(c.len, 'a') + "\ntail\n");
    });
    for (const Case &c : cases) {
        ConnPtr conn = open_to(server);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0) << c.len;
        EXPECT_EQ(conn->line_len, c.len);
        EXPECT_EQ(line_of(conn.get()), std::string(c.len, 'a'));
        ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
        EXPECT_EQ(line_of(conn.get()), "tail");
    }
}

TEST(ConnGetline, LinesAreCappedAtOneMebibyte)
{
    struct Case {
        size_t len;
        bool newline;
        bool fits;
    } cases[] = {
        {FETCH_LINE_MAX, true, true},
        {FETCH_LINE_MAX + 1, true, false},
        {8 * FETCH_LINE_MAX, false, false}, // a line that never ends
    };
    // Hands the case under test to the server thread. It is stored before each open, so that
    // connection's handler reads it.
    std::atomic<const Case *> current{nullptr};
    LoopbackServer server([&](Peer &peer) {
        const Case *c = current.load();
        peer.write(std::string(c->len, 'x') + (c->newline ? "\n" : ""));
        peer.wait_client_close();
    });
    int served = 0;
    for (const Case &c : cases) {
        current = &c;
        ConnPtr conn = open_to(server);
        ASSERT_NE(conn, nullptr);
        int rc = orvtest::last(fetch_conn_getline(conn.get()));
        // A line of exactly FETCH_LINE_MAX bytes is accepted. One byte more, or a line with no
        // newline at all, fails with EMSGSIZE rather than waiting for end of stream.
        if (c.fits) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(conn->line_len, c.len);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(fetchLastErrString, strerror(EMSGSIZE));
        }
        // Closing the client ends the handler's wait_client_close. Waiting for that handler keeps
        // the cases one at a time, so current changes only after it finishes.
        conn.reset();
        ASSERT_TRUE(server.wait_handled(++served));
    }
}

TEST(ConnGetline, EndOfStreamEndsTheLine)
{
    LoopbackServer server([](Peer &peer) {
        // Only the first connection gets data: "abc" with no newline. The second gets nothing.
        if (peer.index() == 0)
            peer.write("abc");
    });
    ConnPtr conn = open_to(server);
    ASSERT_NE(conn, nullptr);
    // End of stream ends a line that has no newline, and the line is still NUL-terminated.
    ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
    EXPECT_EQ(line_of(conn.get()), "abc");
    EXPECT_EQ(conn->line[3], '\0');
    // After the end, getline keeps succeeding with an empty line rather than failing.
    ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
    EXPECT_EQ(conn->line_len, 0u);

    ConnPtr silent_close = open_to(server);
    ASSERT_NE(silent_close, nullptr);
    ASSERT_EQ(orvtest::last(fetch_conn_getline(silent_close.get())), 0);
    EXPECT_EQ(silent_close->line_len, 0u);
    EXPECT_STREQ(silent_close->line, "");
}

TEST(ConnTimeout, NegativeTimeoutFailsEveryWaitAtOnce)
{
    LoopbackServer server([](Peer &peer) {
        peer.write("ready\n");
        peer.wait_client_close();
    });
    ConnPtr conn = open_to(server);
    ASSERT_NE(conn, nullptr);
    // Let the bytes arrive: even with data waiting the read must not happen.
    pollfd pfd{conn->socket_fd, POLLIN, 0};
    // Waits up to 10000 ms for the line to be readable, so the failure below cannot come from data
    // that has not yet arrived.
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);

    orvtest::ScopedSettings settings;
    fetchTimeout = -1;
    char buf[16];
    EXPECT_EQ(orvtest::last(fetch_conn_read(conn.get(), buf, sizeof buf)), -1);
    EXPECT_STREQ(fetchLastErrString, strerror(ETIMEDOUT));
    EXPECT_EQ(fetchLastErrCode, FETCH_E_TIMEOUT);

    // Cleared so the next check shows that the empty write set no error.
    fetchLastErrCode = 0;
    EXPECT_EQ(orvtest::last(fetch_conn_write(conn.get(), "", 0)), 0); // nothing to send: no wait
    EXPECT_EQ(fetchLastErrCode, 0);
    EXPECT_EQ(orvtest::last(fetch_conn_printf(conn.get(), "%s", "")), 0);
    // One byte is enough to need a wait, and every wait fails at once, for write and printf alike.
    EXPECT_EQ(orvtest::last(fetch_conn_write(conn.get(), "x", 1)), -1);
    EXPECT_STREQ(fetchLastErrString, strerror(ETIMEDOUT));
    EXPECT_EQ(fetchLastErrCode, FETCH_E_TIMEOUT);
    EXPECT_EQ(orvtest::last(fetch_conn_printf(conn.get(), "GET / HTTP/1.1\r\n")), -1);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_TIMEOUT);
}

TEST(ConnTimeout, SilentPeerTimesOutReadsAndLines)
{
    LoopbackServer server([](Peer &peer) { peer.wait_client_close(); });
    ConnPtr conn = open_to(server);
    ASSERT_NE(conn, nullptr);
    orvtest::ScopedSettings settings;
    fetchTimeout = 1;
    char buf[16];
    EXPECT_EQ(orvtest::last(fetch_conn_read(conn.get(), buf, sizeof buf)), -1);
    EXPECT_STREQ(fetchLastErrString, strerror(ETIMEDOUT));
    EXPECT_EQ(orvtest::last(fetch_conn_getline(conn.get())), -1);
}

TEST(ConnTimeout, WriteToAPeerThatNeverReadsTimesOut)
{
    // The peer neither reads nor closes for 60 s, so the client's send buffer fills.
    LoopbackServer server([](Peer &peer) { peer.pause(60s); });
    ConnPtr conn = open_to(server);
    ASSERT_NE(conn, nullptr);
    orvtest::ScopedSettings settings;
    fetchTimeout = 1;
    // Far more than the socket buffers hold: the call has to wait, and the
    // time-out ends the wait even after part of it went out.
    std::vector<char> big(64 << 20, 'b');
    // 64 << 20 is 67108864 bytes. The call reports -1 rather than the count that went out.
    EXPECT_EQ(orvtest::last(fetch_conn_write(conn.get(), big.data(), big.size())), -1);
    EXPECT_STREQ(fetchLastErrString, strerror(ETIMEDOUT));
    EXPECT_EQ(fetchLastErrCode, FETCH_E_TIMEOUT);
}

TEST(ConnWrite, FormattedCommandsAndAClosedPeer)
{
    LoopbackServer server([](Peer &peer) {
        if (peer.index() == 0) {
            // The first connection echoes everything until the client stops sending. The second is
            // reset at once.
            peer.write(peer.read_all());
        } else {
            peer.reset();
        }
    });
    {
        ConnPtr conn = open_to(server);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(orvtest::last(fetch_conn_printf(conn.get(), "GET %s HTTP/1.1\r\n", "/x")), 0);
        EXPECT_EQ(orvtest::last(fetch_conn_printf(conn.get(), "Host: %s:%d\r\n", "h", 8)), 0);
        EXPECT_EQ(orvtest::last(fetch_conn_printf(conn.get(), "%s", "")), 0);
        EXPECT_EQ(orvtest::last(fetch_conn_printf(conn.get(), "\r\n")), 0);
        EXPECT_EQ(orvtest::last(fetch_conn_write(conn.get(), "body", 4)), 0);
        // Half-closing lets the peer's read_all finish and send the echo, which is then read to
        // end of stream.
        shutdown(conn->socket_fd, SHUT_WR);
        std::string echoed;
        char buf[256];
        ssize_t n;
        while ((n = orvtest::last(fetch_conn_read(conn.get(), buf, sizeof buf))) > 0)
            echoed.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(echoed, "GET /x HTTP/1.1\r\nHost: h:8\r\n\r\nbody");
    }
    // A reset peer: the write fails with an error (and no SIGPIPE ends the
    // test process).
    ConnPtr conn = open_to(server);
    ASSERT_NE(conn, nullptr);
    // Waits until the second handler has reset the connection, so the writes below meet a reset
    // socket.
    ASSERT_TRUE(server.wait_handled(2));
    std::string chunk(4096, 'w');
    int rc = 0;
    // Early writes may still land in the send buffer before the reset is noticed. So 4096-byte
    // chunks go out until one fails or 10 s pass.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (rc == 0 && std::chrono::steady_clock::now() < until)
        rc = orvtest::last(fetch_conn_printf(conn.get(), "%s", chunk.c_str()));
    ASSERT_EQ(rc, -1);
    // Which errno appears depends on when the reset is reported. Either way, the last-error string
    // is its strerror text.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
    EXPECT_STREQ(fetchLastErrString, strerror(errno));
}

TEST(ConnRead, PlainReadFailureSetsTheLastError)
{
    LoopbackServer server([](Peer &peer) { peer.reset(); });
    ConnPtr conn = open_to(server);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(server.wait_handled(1));
    // A stale last error is published first, so the checks show that the failed read replaced it.
    Status::failure(FETCH_E_OK, "stale").publish();
    char buf[16];
    EXPECT_EQ(orvtest::last(fetch_conn_read(conn.get(), buf, sizeof buf)), -1);
    EXPECT_STREQ(fetchLastErrString, strerror(ECONNRESET));
    EXPECT_EQ(fetchLastErrCode, FETCH_E_ABORT);
}

// Descriptors of 1024 and above are out of reach of a select set; the waits
// must serve them too.
TEST(ConnTimeout, HighDescriptorsWork)
{
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    constexpr int kHighFd = 1500;
    // Skipped unless the hard limit exceeds 1500. The soft limit is only ever raised, to 1501, so
    // descriptor 1500 can exist.
    if (lim.rlim_max <= kHighFd)
        GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = lim;
    raised.rlim_cur = kHighFd + 1;
    if (lim.rlim_cur < raised.rlim_cur) {
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }

    LoopbackServer server([](Peer &peer) {
        std::string line = peer.read_exact(5);
        peer.write("echo " + line);
    });
    ConnPtr conn = open_to(server);
    ASSERT_NE(conn, nullptr);
    // Moves the socket to descriptor 1500 and closes the old number. The connection now owns 1500.
    ASSERT_EQ(dup2(conn->socket_fd, kHighFd), kHighFd);
    close(conn->socket_fd);
    conn->socket_fd = kHighFd;

    orvtest::ScopedSettings settings;
    // A positive time-out sends both the write and the getline through the waits, which must
    // handle descriptor 1500.
    fetchTimeout = 10;
    EXPECT_EQ(orvtest::last(fetch_conn_write(conn.get(), "ping\n", 5)), 0);
    ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
    EXPECT_EQ(line_of(conn.get()), "echo ping");
    // Closes descriptor 1500 before the original limits are restored.
    conn.reset();
    setrlimit(RLIMIT_NOFILE, &lim);
}

// Incremented by the handler on the reader thread and read by the killer thread, hence atomic.
std::atomic<int> signals_seen{0};
extern "C" void count_signal(int) { signals_seen++; }

// fetchRestartCalls decides whether a signal ends a blocked read, both in
// the wait (time-out set) and in the read itself (no time-out).
TEST(ConnRestart, SignalDuringARead)
{
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the blocked call sees EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    // Time-out 0 exercises the read itself and 30 exercises the wait, each with restarts off and
    // on, against a fresh server.
    for (int timeout : {0, 30}) {
        for (int restart : {0, 1}) {
            SCOPED_TRACE("timeout " + std::to_string(timeout) + " restart " + std::to_string(restart));
            std::atomic<bool> release{false};
            LoopbackServer server([&](Peer &peer) {
                while (!release && peer.pause(5ms)) {
                }
                if (release)
                    peer.write("data\n");
            });
            ConnPtr conn = open_to(server);
            ASSERT_NE(conn, nullptr);
            orvtest::ScopedSettings settings;
            fetchTimeout = timeout;
            fetchRestartCalls = restart;
            signals_seen = 0;
            std::atomic<bool> done{false};
            // The test thread is the reader, so the killer aims its signals here.
            pthread_t reader = pthread_self();
            std::thread killer([&] {
                // Keeps interrupting the reader; with restarts on, lets the
                // data come once several signals went through.
                while (!done) {
                    pthread_kill(reader, SIGUSR1);
                    std::this_thread::sleep_for(10ms);
                    if (restart && signals_seen >= 5)
                        release = true;
                }
            });
            char buf[16];
            ssize_t n = orvtest::last(fetch_conn_read(conn.get(), buf, sizeof buf));
            // Saved before joining the killer can change errno.
            int err = errno;
            done = true;
            killer.join();
            if (restart) {
                // With restarts on, the read survives each EINTR and returns the line released
                // after five signals. n is clamped so a failed read compares as empty.
                EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "data\n");
                EXPECT_GE(signals_seen.load(), 5);
            } else {
                // With restarts off, the first signal ends the read with -1 and EINTR.
                EXPECT_EQ(n, -1);
                EXPECT_EQ(err, EINTR);
                EXPECT_STREQ(fetchLastErrString, strerror(EINTR));
            }
        }
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(RemainingMs, CountsDownAndSaturates)
{
    timeval now;
    gettimeofday(&now, nullptr);
    timeval later = now;
    later.tv_sec += 2;
    int ms = fetch_remaining_ms(&later);
    EXPECT_GT(ms, 0);
    EXPECT_LE(ms, 2000);

    timeval past = now;
    past.tv_sec -= 1;
    EXPECT_LT(fetch_remaining_ms(&past), 0);

    timeval far = now;
    far.tv_sec += 10'000'000; // beyond what int milliseconds hold
    // 10,000,000 s is 10^10 ms, above INT_MAX (2147483647), so the count saturates there instead
    // of overflowing.
    EXPECT_EQ(fetch_remaining_ms(&far), INT_MAX);
}

} // namespace

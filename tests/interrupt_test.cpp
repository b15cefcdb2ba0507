// SPDX-License-Identifier: MIT
// fetchInterrupt ends the blocking calls of every thread, from another
// thread or from a signal handler, and fetchInterruptClear re-arms the
// library.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fetch/fetch.h"
#include "net/conn.h"
#include "net/io.h"
#include "support/fd_count.h"
#include "support/handles.h"
#include "support/loopback.h"
#include "support/results.h"
#include "support/scoped.h"
#include "support/silent_address.h"
#include "support/sockets.h"

using namespace orvfetch;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvtest::LoopbackServer;
using orvtest::Peer;

// How long a server stays silent.  A wait that the interrupt fails to end
// ends when the server closes instead, with another error: the test fails
// rather than hangs.
constexpr auto kSilence = 5s;
// Time for the call to reach its wait before it is interrupted.
constexpr auto kSettle = 300ms;
// How soon an interrupted call must return.  Without the interrupt these
// waits never end (fetchTimeout 0) or last 30 s; the bound is loose because
// a sanitizer build on a loaded machine is slow, and only an end long
// before the time-out shows that the interrupt ended the wait.
constexpr auto kPrompt = 10s;


// What a call left in its thread: whether it failed, and its last error.
struct Outcome {
    bool failed = false;
    int code = 0;
    std::string text;
    Clock::time_point end;
};

// The blocked call of one case; returns true when it failed.
using BlockingCall = std::function<bool(int port)>;

bool get_fails(const std::string &url)
{
    FetchStream *s = fetchGetStrSimple(url.c_str(), "");
    if (s == nullptr)
        return true;
    fetchStreamClose(s);
    return false;
}

// Starts call in a thread of its own, lets it block, interrupts it with
// interrupt() (which runs in this thread) and returns what the call left.
Outcome interrupt_blocked(const BlockingCall &call, int port, const std::function<void(pthread_t)> &interrupt,
                          Clock::time_point *interrupted_at)
{
    Outcome out;
    std::thread worker([&] {
        out.failed = call(port);
        out.end = Clock::now();
        out.code = fetchLastErrCode;
        out.text = fetchLastErrString;
    });
    std::this_thread::sleep_for(kSettle);
    *interrupted_at = Clock::now();
    interrupt(worker.native_handle());
    worker.join();
    return out;
}

// A server that reads the request and never answers.
void silent_after_request(Peer &peer)
{
    peer.read_head();
    peer.pause(kSilence);
}

struct BlockedCase {
    const char *name;
    LoopbackServer::Handler server; // null: the call goes to a silent address
    BlockingCall call;
};

const std::vector<BlockedCase> &blocked_cases()
{
    static const std::vector<BlockedCase> cases = {
        {"connect", nullptr,
         [](int port) { return get_fails("http://127.0.0.1:" + std::to_string(port) + "/"); }},
        {"TLS handshake", [](Peer &peer) { peer.pause(kSilence); },
         [](int port) { return get_fails("https://127.0.0.1:" + std::to_string(port) + "/"); }},
        {"reply head", silent_after_request,
         [](int port) { return get_fails("http://127.0.0.1:" + std::to_string(port) + "/"); }},
        {"body read",
         [](Peer &peer) {
             peer.read_head();
             peer.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst bytes");
             peer.pause(kSilence);
         },
         [](int port) {
             std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
             FetchStream *s = fetchGetStrSimple(url.c_str(), "");
             if (s == nullptr)
                 return false; // the get itself must work
             char buf[256];
             ssize_t n;
             while ((n = fetchStreamRead(s, buf, sizeof buf)) > 0) {
             }
             // The stream keeps its failure; closing must not replace it.
             int code = fetchLastErrCode;
             std::string text = fetchLastErrString;
             fetchStreamClose(s);
             fetchLastErrCode = code;
             snprintf(fetchLastErrString, FETCH_ERR_STRING_LEN, "%s", text.c_str());
             return n < 0;
         }},
        {"write", [](Peer &peer) { peer.pause(kSilence); },
         [](int port) {
             // More than the socket buffers of both ends hold, to a peer
             // that reads nothing.
             constexpr size_t kFlood = 64u << 20;
             orvtest::UrlPtr url(fetchUrlMake("http", "127.0.0.1", port, "/", nullptr, nullptr));
             Result<FetchConnPtr> conn = fetch_conn_open(url.get(), AF_INET, 0);
             if (!conn.ok())
                 return false;
             std::vector<char> flood(kFlood, 'x');
             return orvtest::last(fetch_conn_write(conn.value().get(), flood.data(), flood.size())) < 0;
         }},
    };
    return cases;
}

// Runs every case under interrupt(), with and without a time-out (the
// waits take different paths), and checks that each call failed promptly
// as an interrupted one, leaving no descriptor behind.
void expect_all_interrupted(const std::function<void(pthread_t)> &interrupt)
{
    for (int timeout : {0, 30}) {
        for (const BlockedCase &c : blocked_cases()) {
            SCOPED_TRACE(std::string(c.name) + ", fetchTimeout " + std::to_string(timeout));
            orvtest::ScopedSettings settings;
            fetchTimeout = timeout;
            // A connect that the interrupt misses still ends in time.
            const int saved_deadline = fetch_connect_deadline;
            fetch_connect_deadline = static_cast<int>(kSilence.count());
            size_t fds_before = orvtest::count_open_fds();
            Outcome out;
            Clock::time_point interrupted_at;
            {
                std::unique_ptr<orvtest::SilentAddress> silent;
                std::unique_ptr<LoopbackServer> server;
                int port;
                if (c.server == nullptr) {
                    silent = std::make_unique<orvtest::SilentAddress>(AF_INET, 0);
                    ASSERT_TRUE(silent->ok());
                    port = silent->port();
                } else {
                    server = std::make_unique<LoopbackServer>(c.server);
                    port = server->port();
                }
                out = interrupt_blocked(c.call, port, interrupt, &interrupted_at);
            }
            fetchInterruptClear();
            fetch_connect_deadline = saved_deadline;
            EXPECT_TRUE(out.failed);
            EXPECT_EQ(out.code, FETCH_E_UNKNOWN);
            EXPECT_EQ(out.text, strerror(EINTR));
            EXPECT_LT(out.end - interrupted_at, kPrompt);
            EXPECT_EQ(orvtest::count_open_fds(), fds_before) << orvtest::describe_open_fds();
        }
    }
}

TEST(Interrupt, FromAnotherThreadEndsEachKindOfWait)
{
    expect_all_interrupted([](pthread_t) { fetchInterrupt(); });
}

extern "C" void interrupt_on_signal(int) { fetchInterrupt(); }

// A handler installed with SA_RESTART, and calls restarted after signals:
// the interrupt ends the call all the same, whichever thread the signal
// reaches.
TEST(Interrupt, FromASignalHandler)
{
    struct sigaction sa {};
    sa.sa_handler = interrupt_on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    ASSERT_EQ(fetchRestartCalls, 1);

    {
        SCOPED_TRACE("signal to the blocked thread");
        expect_all_interrupted([](pthread_t blocked) { pthread_kill(blocked, SIGUSR1); });
    }
    {
        SCOPED_TRACE("signal to another thread");
        pthread_t self = pthread_self();
        expect_all_interrupted([self](pthread_t) { pthread_kill(self, SIGUSR1); });
    }
    sigaction(SIGUSR1, &old, nullptr);
}

// Once interrupted, calls fail at their first wait, however many
// interrupts came, until fetchInterruptClear; then they work again.
TEST(Interrupt, LaterCallsFailUntilCleared)
{
    orvtest::ScopedSettings settings;
    LoopbackServer server([](Peer &peer) {
        peer.read_head();
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    });
    const std::string url = server.url() + "/";
    size_t fds_before = orvtest::count_open_fds();

    for (int i = 0; i < 3; i++)
        fetchInterrupt();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(fetchGetStrSimple(url.c_str(), ""), nullptr);
        EXPECT_EQ(fetchLastErrCode, FETCH_E_UNKNOWN);
        EXPECT_STREQ(fetchLastErrString, strerror(EINTR));
    }
    EXPECT_EQ(orvtest::count_open_fds(), fds_before);

    fetchInterruptClear();
    for (int i = 0; i < 2; i++) {
        FetchStream *s = fetchGetStrSimple(url.c_str(), "");
        ASSERT_NE(s, nullptr) << fetchLastErrString;
        char buf[16];
        ssize_t n = fetchStreamRead(s, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "hello");
        fetchStreamClose(s);
    }
    EXPECT_TRUE(server.wait_handled(2));
    EXPECT_EQ(orvtest::count_open_fds(), fds_before);
}

// fetchInterrupt keeps errno, as a signal handler must.
TEST(Interrupt, KeepsErrno)
{
    errno = ERANGE;
    fetchInterrupt();
    EXPECT_EQ(errno, ERANGE);
    fetchInterruptClear();
    EXPECT_EQ(errno, ERANGE);
}

} // namespace

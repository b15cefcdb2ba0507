// SPDX-License-Identifier: MIT
// Connecting over both address families: family flags, names with IPv6 and
// IPv4 addresses, the quick fallback from an address that never answers, the
// bound on the whole connect and on the attempts pending at once, the bind
// address's family and the error kept when every address fails.
//
// An address that never answers is made without any outside network: a
// loopback listener with a backlog of 0 whose accept queue already holds a
// connection nobody accepts; the kernel drops every further SYN to it, so a
// connect there waits just as one to a blackholed host does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fetch/error.h"
#include "net/conn.h"
#include "support/fd_count.h"
#include "support/handles.h"
#include "support/hosts_override.h"
#include "support/http_env.h"
#include "support/loopback.h"
#include "support/scoped.h"
#include "support/silent_address.h"
#include "support/sockets.h"
#include "support/streams.h"
#include "support/results.h"

using namespace orvfetch;

namespace {

using orvtest::listen_loopback;
using orvtest::SilentAddress;

using Clock = std::chrono::steady_clock;
using orvtest::LoopbackServer;
using orvtest::OutputCapture;
using orvtest::Peer;
using orvtest::ScopedEnv;
using orvtest::StreamPtr;
using orvtest::UrlPtr;

// Answers every request on a connection with the client's address as the
// body, so that the client learns which family it came over.
void echo_address(Peer &peer)
{
    while (!peer.read_head().empty()) {
        const std::string &body = peer.remote_address();
        if (!peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
            return;
    }
}


// A working server on one family and a silent address of the other family
// on the same port, so that one name can lead to both.
struct HalfSilent {
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<SilentAddress> silent;

    HalfSilent(int working_family, int silent_family)
    {
        // The server picks a free port of its family; the other family's
        // port of the same number may be taken, then try another.
        for (int tries = 0; tries < 20; tries++) {
            server = std::make_unique<LoopbackServer>(
                echo_address,
                orvtest::LoopbackOptions{.ipv4 = working_family == AF_INET, .ipv6 = working_family == AF_INET6});
            silent = std::make_unique<SilentAddress>(silent_family, server->port());
            if (silent->ok())
                return;
        }
        silent.reset();
    }
    bool ok() const { return silent != nullptr; }
    int port() const { return server->port(); }
};

// Loopback names for the tests: both families (the resolver puts ::1
// first), IPv6 only, IPv4 only.
constexpr const char *kHosts = "::1 dual.test\n127.0.0.1 dual.test\n::1 six.test\n127.0.0.1 four.test\n";

// Address selection rules that put IPv4 before IPv6, so that a name with
// both resolves to its IPv4 address first.
constexpr const char *kPreferIpv4 = "precedence ::1/128 50\n"
                                    "precedence ::/0 40\n"
                                    "precedence 2002::/16 30\n"
                                    "precedence ::/96 20\n"
                                    "precedence ::ffff:0:0/96 100\n";

// Exit status of a child that could not put kPreferIpv4 in place.
constexpr int kNoGaiConf = 124;

// In a child made by run_with_hosts (its own mount namespace): makes the
// resolver prefer IPv4.  Returns false when it cannot.
bool prefer_ipv4_in_child(const std::string &dir)
{
    std::string path = dir + "/gai.conf";
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    fputs(kPreferIpv4, f);
    if (fclose(f) != 0)
        return false;
    return access("/etc/gai.conf", F_OK) == 0 && mount(path.c_str(), "/etc/gai.conf", nullptr, MS_BIND, nullptr) == 0;
}

// The outcome of one get, as the child saw it.
struct Outcome {
    bool ok = false;
    std::string body;    // the server's view of the client's address
    long elapsed_ms = 0; // from the call to the end of the body
};

Outcome get(const std::string &url, const char *flags)
{
    auto start = Clock::now();
    StreamPtr stream(fetchGetStrSimple(url.c_str(), flags));
    Outcome out;
    out.ok = stream != nullptr;
    if (stream)
        out.body = orvtest::drain(stream.get());
    out.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return out;
}

std::string http_url(const char *host, int port)
{
    return "http://" + std::string(host) + ":" + std::to_string(port) + "/x";
}

// Memory shared with a forked child, so that it can report figures besides
// its exit status.
template <typename T> class Shared {
public:
    Shared()
    {
        void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        value_ = p == MAP_FAILED ? nullptr : new (p) T{};
    }
    ~Shared()
    {
        if (value_ != nullptr)
            munmap(value_, sizeof(T));
    }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;
    T *operator->() { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

private:
    T *value_;
};

// Text a child hands back to the test.
struct Text {
    char text[512];
    void set(const std::string &s) { snprintf(text, sizeof text, "%s", s.c_str()); }
    std::string str() const { return text; }
};

class HappyEyeballs : public ::testing::Test {
protected:
    orvtest::CleanHttpEnv env;
    ScopedEnv no_bind{"FETCH_BIND_ADDRESS", std::nullopt};
    orvtest::ScopedSettings settings;
};

// Which family a request goes over, by name and flags.
TEST_F(HappyEyeballs, FamilyFollowsTheNameAndTheFlags)
{
    LoopbackServer server(echo_address, {.ipv4 = true, .ipv6 = true});
    struct Case {
        const char *host;
        const char *flags;
        const char *expect; // client address the server saw; NULL: the name has no address of that family
    } cases[] = {
        // (No six.test with "4": the C library's hosts file lookup answers an
        // IPv4 question about ::1 with 127.0.0.1.)
        {"dual.test", "", "::1"},        // the resolver's first family wins when both answer
        {"dual.test", "4", "127.0.0.1"},
        {"dual.test", "6", "::1"},
        {"six.test", "", "::1"},         // a name with an IPv6 address only
        {"six.test", "6", "::1"},
        {"four.test", "6", nullptr},
        {"four.test", "", "127.0.0.1"},
    };
    int port = server.port();
    int expect_accepted = 0;
    for (const Case &c : cases) {
        Shared<Text> error;
        ASSERT_TRUE(error);
        int rc = orvtest::run_with_hosts(kHosts, [&] {
            Outcome out = get(http_url(c.host, port), c.flags);
            error->set(fetchLastErrString);
            if (c.expect == nullptr)
                return out.ok ? 1 : 0;
            return out.ok && out.body == c.expect ? 0 : 2;
        });
        if (rc == orvtest::HOSTS_UNAVAILABLE)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(rc, 0) << c.host << " flags '" << c.flags << "': " << error->str();
        if (c.expect != nullptr)
            expect_accepted++;
    }
    // The failures ended in the resolver: no connection reached the server.
    EXPECT_TRUE(server.wait_handled(expect_accepted));
    EXPECT_EQ(server.accepted(), expect_accepted);
}

// An IPv6 address given as the host of a URL record needs no name service.
TEST_F(HappyEyeballs, Ipv6LiteralHost)
{
    LoopbackServer server(echo_address, {.ipv4 = false, .ipv6 = true});
    std::string port = std::to_string(server.port());
    UrlPtr url(fetchUrlParse(("http://[::1]:" + port + "/x").c_str()));
    ASSERT_NE(url, nullptr);
    std::string verbose;
    {
        OutputCapture err(2);
        StreamPtr stream(fetchGet(url.get(), nullptr, "v"));
        verbose = err.text();
        ASSERT_NE(stream, nullptr) << fetchLastErrString;
        EXPECT_EQ(orvtest::drain(stream.get()), "::1");
    }
    EXPECT_NE(verbose.find("connecting to [::1]:" + port + "\ntrying [::1]:" + port + "\n"), std::string::npos)
        << verbose;

    StreamPtr four(fetchGet(url.get(), nullptr, "4"));
    EXPECT_EQ(four, nullptr);
    EXPECT_TRUE(server.wait_handled(1));
    EXPECT_EQ(server.accepted(), 1);
}

// A connection opened for either family is kept under the family it went
// over: a later request for the other family opens its own.
TEST_F(HappyEyeballs, CachedConnectionKeepsItsFamily)
{
    // The server serves one connection at a time: the first one's handler
    // gives up waiting for a next request after io_timeout, and only then is
    // the second connection served.
    LoopbackServer server(echo_address, {.ipv4 = true, .ipv6 = true, .io_timeout = std::chrono::milliseconds(200)});
    int port = server.port();
    int rc = orvtest::run_with_hosts(kHosts, [&] {
        fetchCacheSetLimits(4, 4);
        std::string url = http_url("dual.test", port);
        Outcome any = get(url, "");
        Outcome four = get(url, "4");
        fetchCacheCloseAll();
        if (!any.ok || any.body != "::1")
            return 1;
        return four.ok && four.body == "127.0.0.1" ? 0 : 2;
    });
    if (rc == orvtest::HOSTS_UNAVAILABLE)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(server.wait_handled(2));
    EXPECT_EQ(server.accepted(), 2);
}

// A first address that never answers costs the fallback delay, not the
// kernel's connect time-out, in both orders of the families; the losing
// socket is closed.
TEST_F(HappyEyeballs, FallsBackFromASilentAddressWithinTheDelay)
{
    struct Case {
        const char *name;
        int silent_family, working_family;
        bool prefer_ipv4; // resolver puts IPv4 first
        const char *expect;
    } cases[] = {
        {"silent IPv6, then IPv4", AF_INET6, AF_INET, false, "127.0.0.1"},
        {"silent IPv4, then IPv6", AF_INET, AF_INET6, true, "::1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HalfSilent servers(c.working_family, c.silent_family);
        ASSERT_TRUE(servers.ok()) << "no port free on both families";
        orvtest::TempDir dir;
        struct Report {
            long elapsed_ms;
            long fds_before, fds_after;
            Text verbose;
        };
        Shared<Report> report;
        ASSERT_TRUE(report);
        int port = servers.port();
        int rc = orvtest::run_with_hosts(kHosts, [&] {
            if (c.prefer_ipv4 && !prefer_ipv4_in_child(dir.path()))
                return kNoGaiConf;
            // Only a guard: a connect that waited for the kernel's own
            // time-out would hold the test for minutes.
            fetchTimeout = 10;
            report->fds_before = static_cast<long>(orvtest::count_open_fds());
            Outcome out;
            {
                OutputCapture err(2);
                out = get(http_url("dual.test", port), "v");
                report->verbose.set(err.text());
            }
            report->fds_after = static_cast<long>(orvtest::count_open_fds());
            report->elapsed_ms = out.elapsed_ms;
            return out.ok && out.body == c.expect ? 0 : 1;
        });
        if (rc == orvtest::HOSTS_UNAVAILABLE)
            GTEST_SKIP() << "no private mount namespace";
        if (rc == kNoGaiConf)
            GTEST_SKIP() << "cannot change the resolver's address selection";
        EXPECT_EQ(rc, 0);
        EXPECT_GE(report->elapsed_ms, 250);
        EXPECT_LE(report->elapsed_ms, 600);
        EXPECT_EQ(report->fds_after, report->fds_before);

        // Both addresses tried, the silent one first.
        std::string silent = c.silent_family == AF_INET ? "127.0.0.1:" : "[::1]:";
        std::string working = c.working_family == AF_INET ? "127.0.0.1:" : "[::1]:";
        std::string text = report->verbose.str();
        size_t first = text.find("trying " + silent + std::to_string(port) + "\n");
        size_t second = text.find("trying " + working + std::to_string(port) + "\n");
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_NE(second, std::string::npos) << text;
        EXPECT_LT(first, second) << text;

        EXPECT_TRUE(servers.server->wait_handled(1));
        EXPECT_EQ(servers.server->accepted(), 1);
        RecordProperty(c.silent_family == AF_INET6 ? "fallback_v6_to_v4_ms" : "fallback_v4_to_v6_ms",
                       static_cast<int>(report->elapsed_ms));
        printf("fallback, %s: %ld ms\n", c.name, report->elapsed_ms);
    }
}

// The addresses are tried alternating families, starting with the family
// the resolver put first, each family in the resolver's order; a refusal
// starts the next attempt at once, without the fallback delay.
TEST_F(HappyEyeballs, AlternatesFamiliesStartingWithTheResolversFirst)
{
    // A port nothing listens on: every attempt is refused at once.
    int fd = listen_loopback(AF_INET, 0, 1);
    ASSERT_GE(fd, 0);
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    close(fd);
    int port = ntohs(sin.sin_port);

    orvtest::TempDir dir;
    struct Report {
        Text verbose;
        long elapsed_ms;
    };
    Shared<Report> report;
    ASSERT_TRUE(report);
    const char *hosts = "127.0.0.1 many.test\n127.0.0.2 many.test\n127.0.0.3 many.test\n::1 many.test\n";
    int rc = orvtest::run_with_hosts(hosts, [&] {
        if (!prefer_ipv4_in_child(dir.path()))
            return kNoGaiConf;
        UrlPtr url(fetchUrlMake("http", "many.test", port, "/", nullptr, nullptr));
        OutputCapture err(2);
        auto start = Clock::now();
        FetchConn *conn = orvtest::last(fetch_conn_open(url.get(), 0, 1));
        report->elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        report->verbose.set(err.text());
        return conn == nullptr && fetchLastErrCode == FETCH_E_DOWN ? 0 : 1;
    });
    if (rc == orvtest::HOSTS_UNAVAILABLE)
        GTEST_SKIP() << "no private mount namespace";
    if (rc == kNoGaiConf)
        GTEST_SKIP() << "cannot change the resolver's address selection";
    EXPECT_EQ(rc, 0);
    std::string p = std::to_string(port);
    EXPECT_EQ(report->verbose.str(), "looking up many.test\nconnecting to many.test:" + p + "\ntrying 127.0.0.1:" + p +
                                         "\ntrying [::1]:" + p + "\ntrying 127.0.0.2:" + p +
                                         "\ntrying 127.0.0.3:" + p + "\n");
    // Three waits of 250 ms would take 750.
    EXPECT_LT(report->elapsed_ms, 500);
}

// fetchTimeout bounds the whole connect: a silent address alone, or two of
// them, fail with a time-out after that long and leave no descriptor open;
// a negative value fails before any connect.
TEST_F(HappyEyeballs, TimeoutBoundsTheConnect)
{
    SilentAddress silent4(AF_INET, 0);
    ASSERT_TRUE(silent4.ok());
    int port = silent4.port();
    SilentAddress silent6(AF_INET6, port);
    ASSERT_TRUE(silent6.ok()) << "port " << port << " taken on ::1";
    struct Report {
        long elapsed_ms;
        int err_code;
        long fds_before, fds_after;
    };
    Shared<Report> report;
    ASSERT_TRUE(report);
    struct Case {
        const char *host;
        int timeout;
        long min_ms, max_ms;
    } cases[] = {
        {"four.test", 1, 950, 2500},
        {"dual.test", 1, 950, 2500}, // both addresses silent
        {"dual.test", -1, 0, 100},
    };
    for (const Case &c : cases) {
        int rc = orvtest::run_with_hosts(kHosts, [&] {
            fetchTimeout = c.timeout;
            UrlPtr url(fetchUrlMake("http", c.host, port, "/", nullptr, nullptr));
            report->fds_before = static_cast<long>(orvtest::count_open_fds());
            auto start = Clock::now();
            FetchConn *conn = orvtest::last(fetch_conn_open(url.get(), 0, 0));
            report->elapsed_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            report->err_code = fetchLastErrCode;
            report->fds_after = static_cast<long>(orvtest::count_open_fds());
            return conn == nullptr ? 0 : 1;
        });
        if (rc == orvtest::HOSTS_UNAVAILABLE)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(rc, 0) << c.host << " " << c.timeout;
        EXPECT_EQ(report->err_code, FETCH_E_TIMEOUT) << c.host << " " << c.timeout;
        EXPECT_GE(report->elapsed_ms, c.min_ms) << c.host << " " << c.timeout;
        EXPECT_LE(report->elapsed_ms, c.max_ms) << c.host << " " << c.timeout;
        EXPECT_EQ(report->fds_after, report->fds_before) << c.host << " " << c.timeout;
    }

    // The same bound holds for a get over HTTP, with an address literal.
    fetchTimeout = 1;
    auto start = Clock::now();
    StreamPtr stream(fetchGetStrSimple(http_url("127.0.0.1", port).c_str(), ""));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_TIMEOUT);
    EXPECT_LE(elapsed, 2500);
}

// A listening socket on the IPv4 loopback address ipv4 and port (0: a free
// one), its accept queue filled so that it never answers another connect.
// Returns the port, or 0 when the address or port cannot be had.
class SilentIpv4 {
public:
    SilentIpv4(const std::string &ipv4, int port)
    {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, ipv4.c_str(), &sin.sin_addr) != 1)
            return;
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t len = sizeof sin;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&sin), len) != 0 ||
            listen(listen_fd_, 0) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
            return;
        filler_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler_fd_ >= 0 && connect(filler_fd_, reinterpret_cast<sockaddr *>(&sin), len) == 0)
            port_ = ntohs(sin.sin_port);
    }
    ~SilentIpv4()
    {
        for (int fd : {filler_fd_, listen_fd_})
            if (fd >= 0)
                close(fd);
    }
    SilentIpv4(const SilentIpv4 &) = delete;
    SilentIpv4 &operator=(const SilentIpv4 &) = delete;

    int port() const { return port_; }

private:
    int listen_fd_ = -1;
    int filler_fd_ = -1;
    int port_ = 0;
};

// A name with many addresses that never answer: no more connection attempts
// are pending at once than the limit, and with fetchTimeout 0 the connect
// still ends, at the default bound (shortened here), leaving no descriptor.
TEST_F(HappyEyeballs, ManySilentAddressesHoldFewSocketsAndEnd)
{
    constexpr int kAddresses = 40;
    constexpr int kDeadlineSeconds = 3;
    std::vector<std::unique_ptr<SilentIpv4>> silent;
    std::string hosts;
    int port = 0;
    for (int i = 0; i < kAddresses; i++) {
        std::string address = "127.0.1." + std::to_string(i + 1);
        silent.push_back(std::make_unique<SilentIpv4>(address, port));
        ASSERT_NE(silent.back()->port(), 0) << address << " port " << port;
        port = silent.back()->port();
        hosts += address + " many.test\n";
    }
    struct Report {
        long elapsed_ms;
        int err_code;
        long fds_before, fds_after, fds_added; // fds_added: the most open at once during the connect
        int tried;
    };
    Shared<Report> report;
    ASSERT_TRUE(report);
    int rc = orvtest::run_with_hosts(hosts, [&] {
        fetchTimeout = 0;
        fetch_connect_deadline = kDeadlineSeconds;
        UrlPtr url(fetchUrlMake("http", "many.test", port, "/", nullptr, nullptr));
        report->fds_before = static_cast<long>(orvtest::count_open_fds());
        std::string verbose;
        FetchConn *conn;
        {
            OutputCapture err(2);
            const long base = static_cast<long>(orvtest::count_open_fds());
            std::atomic<bool> done{false};
            std::atomic<long> most{base};
            std::thread watcher([&] {
                while (!done) {
                    long now = static_cast<long>(orvtest::count_open_fds());
                    if (now > most)
                        most = now;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            auto start = Clock::now();
            conn = orvtest::last(fetch_conn_open(url.get(), 0, 1));
            report->elapsed_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            report->err_code = fetchLastErrCode;
            done = true;
            watcher.join();
            report->fds_added = most - base;
            verbose = err.text();
        }
        report->fds_after = static_cast<long>(orvtest::count_open_fds());
        report->tried = 0;
        for (size_t at = 0; (at = verbose.find("\ntrying ", at)) != std::string::npos; at++)
            report->tried++;
        return conn == nullptr ? 0 : 1;
    });
    if (rc == orvtest::HOSTS_UNAVAILABLE)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(report->err_code, FETCH_E_TIMEOUT);
    EXPECT_GE(report->elapsed_ms, kDeadlineSeconds * 1000 - 50);
    EXPECT_LE(report->elapsed_ms, kDeadlineSeconds * 1000 + 1500);
    // Without the limit an attempt would start every 250 ms: 12 by now.
    EXPECT_EQ(report->tried, static_cast<int>(FETCH_CONNECT_ATTEMPTS_MAX));
    EXPECT_LE(report->fds_added, static_cast<long>(FETCH_CONNECT_ATTEMPTS_MAX));
    EXPECT_GT(report->fds_added, 0);
    EXPECT_EQ(report->fds_after, report->fds_before);
}

std::atomic<int> signals_seen{0};
extern "C" void count_signal(int) { signals_seen++; }

// fetchRestartCalls decides whether a signal ends a connect that is waiting:
// with restarts the wait goes on to the time-out, without it ends at once.
TEST_F(HappyEyeballs, SignalDuringTheConnect)
{
    SilentAddress silent(AF_INET, 0);
    ASSERT_TRUE(silent.ok());
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the blocked poll sees EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    UrlPtr url(fetchUrlMake("http", "127.0.0.1", silent.port(), "/", nullptr, nullptr));
    for (int restart : {0, 1}) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        fetchTimeout = 1;
        fetchRestartCalls = restart;
        signals_seen = 0;
        std::atomic<bool> done{false};
        pthread_t opener = pthread_self();
        std::thread killer([&] {
            while (!done) {
                pthread_kill(opener, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        size_t fds_before = orvtest::count_open_fds();
        FetchConn *conn = orvtest::last(fetch_conn_open(url.get(), 0, 0));
        int code = fetchLastErrCode;
        std::string text = fetchLastErrString;
        done = true;
        killer.join();
        fetchRestartCalls = 1;
        EXPECT_EQ(conn, nullptr);
        EXPECT_GE(signals_seen.load(), 1);
        if (restart)
            EXPECT_EQ(code, FETCH_E_TIMEOUT) << text;
        else
            EXPECT_EQ(text, strerror(EINTR));
        EXPECT_EQ(orvtest::count_open_fds(), fds_before);
    }
    sigaction(SIGUSR1, &old, nullptr);
}

// When every address fails, the failure reported is the most telling one: a
// refusal (a host answered) outranks a time-out, whichever came last.
TEST_F(HappyEyeballs, ReportsTheMostTellingFailure)
{
    // IPv6 refuses (nothing listens there), IPv4 stays silent until the
    // time-out ends the race.
    SilentAddress silent4(AF_INET, 0);
    ASSERT_TRUE(silent4.ok());
    int port = silent4.port();
    Shared<Text> error;
    ASSERT_TRUE(error);
    int rc = orvtest::run_with_hosts(kHosts, [&] {
        fetchTimeout = 1;
        UrlPtr url(fetchUrlMake("http", "dual.test", port, "/", nullptr, nullptr));
        FetchConn *conn = orvtest::last(fetch_conn_open(url.get(), 0, 0));
        error->set(fetchLastErrString);
        return conn == nullptr && fetchLastErrCode == FETCH_E_DOWN ? 0 : 1;
    });
    if (rc == orvtest::HOSTS_UNAVAILABLE)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(error->str(), strerror(ECONNREFUSED));
}

// FETCH_BIND_ADDRESS binds only sockets of its own family: addresses of the
// other family are not tried, and a name with none of its family fails,
// with the bind warning in verbose mode only.
TEST_F(HappyEyeballs, BindAddressChoosesTheFamily)
{
    LoopbackServer server(echo_address, {.ipv4 = true, .ipv6 = true});
    struct Case {
        const char *bind;
        const char *host;
        const char *expect; // NULL: fails
    } cases[] = {
        {"127.0.0.1", "dual.test", "127.0.0.1"},
        {"::1", "dual.test", "::1"},
        {"127.0.0.1", "six.test", nullptr},
        {"::1", "four.test", nullptr},
    };
    int port = server.port();
    int expect_accepted = 0;
    for (const Case &c : cases) {
        Shared<Text> warning;
        ASSERT_TRUE(warning);
        int rc = orvtest::run_with_hosts(kHosts, [&] {
            ScopedEnv bind("FETCH_BIND_ADDRESS", c.bind);
            Outcome out;
            std::string quiet, verbose;
            {
                OutputCapture err(2);
                out = get(http_url(c.host, port), "");
                quiet = err.text();
            }
            // The failure again, verbose: the warning appears among the
            // diagnostics, once.
            if (c.expect == nullptr) {
                OutputCapture err(2);
                (void)get(http_url(c.host, port), "v");
                verbose = err.text();
            }
            size_t at = verbose.find("failed to bind to '");
            std::string warned = at == std::string::npos ? "" : verbose.substr(at, verbose.find('\n', at) + 1 - at);
            warning->set(quiet + warned);
            if (c.expect == nullptr)
                return !out.ok && strcmp(fetchLastErrString, strerror(EADDRNOTAVAIL)) == 0 ? 0 : 1;
            return out.ok && out.body == c.expect ? 0 : 2;
        });
        if (rc == orvtest::HOSTS_UNAVAILABLE)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(rc, 0) << c.bind << " " << c.host;
        std::string expect_warning = c.expect == nullptr ? "failed to bind to '" + std::string(c.bind) + "'\n" : "";
        EXPECT_EQ(warning->str(), expect_warning) << c.bind << " " << c.host;
        if (c.expect != nullptr)
            expect_accepted++;
    }
    // One connection per successful get: the other family was never tried.
    EXPECT_TRUE(server.wait_handled(expect_accepted));
    EXPECT_EQ(server.accepted(), expect_accepted);
}

} // namespace

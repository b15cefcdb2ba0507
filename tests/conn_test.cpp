// SPDX-License-Identifier: MIT
// Connection records: port tables, connect over every resolved address,
// local binding, close, and no leaked descriptor on any path.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "fetch/error.h"
#include "net/conn.h"
#include "net/io.h"
#include "net/tls.h"
#include "support/fd_count.h"
#include "support/handles.h"
#include "support/hosts_override.h"
#include "support/loopback.h"
#include "support/scoped.h"
#include "support/test_ca.h"
#include "support/results.h"

using namespace orvfetch;

namespace {

using orvtest::LoopbackServer;
using orvtest::OutputCapture;
using orvtest::Peer;
using orvtest::ScopedEnv;

using orvtest::UrlPtr;
using orvtest::ConnPtr;

// Wraps the URL in UrlPtr so it is released when the test ends; the document is always "/" since
// only scheme, host and port matter for connecting.
UrlPtr make_url(const char *host, int port, const char *scheme = "http")
{
    return UrlPtr(fetchUrlMake(scheme, host, port, "/", nullptr, nullptr));
}

// A port on 127.0.0.1 that nothing listens on (bound and released at once).
int closed_port()
{
    // Binding to port 0 lets the kernel pick a free port, getsockname reads it back, and closing
    // the socket leaves that port with no listener, so a connect to it is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

// Gives the address at the far end of fd as text, formatted for whichever family getpeername
// filled in; the tests compare it to learn which resolved address the connection went to.
std::string peer_address(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, buf, sizeof buf);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr, buf, sizeof buf);
    return buf;
}

// Counts whole lines by matching line plus its newline; pos then moves past each match so no
// occurrence is counted twice.
int count_lines(const std::string &text, const std::string &line)
{
    int n = 0;
    for (size_t pos = 0; (pos = text.find(line + "\n", pos)) != std::string::npos; pos += line.size())
        n++;
    return n;
}

// A handler that answers one line, so the client can tell it reached us.
void greet(Peer &peer) { peer.write("hello " + peer.remote_address() + "\n"); }

// Schemes match whatever their case; https has no proxy port (0), and a scheme that is not known
// gives 0 for both.
TEST(PortTables, SchemeAndProxyDefaults)
{
    struct Case {
        const char *scheme;
        int port;
        int proxy;
    } cases[] = {
        {"http", 80, 3128}, {"hTtP", 80, 3128}, {"https", 443, 0}, {"HTTPS", 443, 0},
        {"file", 0, 0},     {"nosuchscheme", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fetch_scheme_port(c.scheme), c.port) << c.scheme;
        EXPECT_EQ(fetch_proxy_port(c.scheme), c.proxy) << c.scheme;
    }
}

TEST(ConnOpen, ConnectsAndFillsTheRecord)
{
    LoopbackServer server(greet);
    auto url = make_url("127.0.0.1", server.port());
    OutputCapture err(2);
    ConnPtr conn(orvtest::last(fetch_conn_open(url.get(), AF_INET, 0)));
    // With verbose 0 a successful open writes nothing to standard error.
    EXPECT_EQ(err.text(), ""); // not verbose: silent
    ASSERT_NE(conn, nullptr) << fetchLastErrString;

    EXPECT_GE(conn->socket_fd, 0);
    // A new record waits for input, has read no line, holds nothing pending and has no TLS handle.
    EXPECT_EQ(conn->wait_events, POLLIN);
    EXPECT_EQ(conn->family, AF_INET);
    EXPECT_EQ(conn->line, nullptr);
    EXPECT_EQ(conn->pending_len, 0u);
    EXPECT_EQ(conn->tls_handle, nullptr);
    ASSERT_NE(conn->origin, nullptr);
    // origin is a different object from the caller's URL, yet carries the same host, port and
    // scheme.
    EXPECT_NE(conn->origin.get(), url.get());
    EXPECT_STREQ(conn->origin->host, "127.0.0.1");
    EXPECT_EQ(conn->origin->port, server.port());
    EXPECT_STREQ(conn->origin->scheme, "http");
    // Close-on-exec keeps the socket from being inherited by any program the process starts with
    // exec.
    EXPECT_NE(fcntl(conn->socket_fd, F_GETFD) & FD_CLOEXEC, 0);

    // Reading the greeting proves the socket reaches the server; the line is stored without its
    // newline.
    ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
    EXPECT_STREQ(conn->line, "hello 127.0.0.1");
}

TEST(ConnOpen, VerboseNamesTheStepsOnStandardError)
{
    LoopbackServer server(greet);
    auto url = make_url("127.0.0.1", server.port());
    OutputCapture err(2);
    // Family 0 lets the resolver return any family; verbose 1 reports the lookup, the connect and
    // each address tried, in that order.
    ConnPtr conn(orvtest::last(fetch_conn_open(url.get(), 0, 1)));
    ASSERT_NE(conn, nullptr);
    std::string port = std::to_string(server.port());
    EXPECT_EQ(err.text(),
              "looking up 127.0.0.1\nconnecting to 127.0.0.1:" + port + "\ntrying 127.0.0.1:" + port + "\n");
}

TEST(ConnOpen, RefusedConnectionSetsErrnoError)
{
    auto url = make_url("127.0.0.1", closed_port());
    EXPECT_EQ(orvtest::last(fetch_conn_open(url.get(), AF_INET, 0)), nullptr);
    // A refused connect is FETCH_E_DOWN with the text of its errno.
    EXPECT_EQ(fetchLastErrCode, FETCH_E_DOWN);
    EXPECT_STREQ(fetchLastErrString, strerror(ECONNREFUSED));
}

TEST(ConnOpen, ResolverFailureUsesTheResolverTable)
{
    // A numeric IPv6 address asked for as IPv4 fails inside the resolver
    // without any lookup leaving the machine.
    auto url = make_url("::1", 80);
    // Resolver failures use their own messages, not strerror, and the code FETCH_E_RESOLV.
    EXPECT_EQ(orvtest::last(fetch_conn_open(url.get(), AF_INET, 0)), nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_RESOLV);
    EXPECT_STREQ(fetchLastErrString, "No address of the requested family");

    // The lambda reports through its return value: 0 passes, and each other number marks which
    // check failed; HOSTS_UNAVAILABLE means the hosts override could not be set up and the test is
    // skipped.
    int rc = orvtest::run_with_hosts("127.0.0.1 known.test\n", [] {
        auto missing = make_url("missing.test", 80);
        if (orvtest::last(fetch_conn_open(missing.get(), 0, 0)) != nullptr)
            return 1;
        return fetchLastErrCode == FETCH_E_RESOLV && strcmp(fetchLastErrString, "No address record") == 0 ? 0 : 2;
    });
    if (rc == orvtest::HOSTS_UNAVAILABLE)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(rc, 0);
}

// A name with two addresses, ::1 first (address selection prefers it) and
// 127.0.0.1 second.  Which one answers decides where the socket goes.
TEST(ConnOpen, TriesEveryResolvedAddressInOrder)
{
    // listen4 and listen6 choose which loopback families the server listens on; the other address
    // refuses.
    struct Case {
        bool listen4, listen6;
        const char *expect_peer;
        int expect_family; // the record keeps the family connected over
    } cases[] = {
        {true, false, "127.0.0.1", AF_INET}, // the first address refuses, the second connects
        {false, true, "::1", AF_INET6},      // the first address connects at once
    };
    for (const Case &c : cases) {
        LoopbackServer server(greet, {.ipv4 = c.listen4, .ipv6 = c.listen6});
        int port = server.port();
        int rc = orvtest::run_with_hosts("::1 multi.test\n127.0.0.1 multi.test\n", [&] {
            auto url = make_url("multi.test", port);
            ConnPtr conn(orvtest::last(fetch_conn_open(url.get(), 0, 0)));
            if (!conn)
                return 1;
            if (peer_address(conn->socket_fd) != c.expect_peer)
                return 2;
            if (conn->origin == nullptr || strcmp(conn->origin->host, "multi.test") != 0 ||
                conn->family != c.expect_family)
                return 3;
            if (orvtest::last(fetch_conn_getline(conn.get())) != 0 || strstr(conn->line, "hello") == nullptr)
                return 4;
            return 0;
        });
        if (rc == orvtest::HOSTS_UNAVAILABLE)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(rc, 0) << c.expect_peer;
        // Exactly one connection reaches the server in each case: the refused attempt never counts
        // as accepted.
        EXPECT_EQ(server.accepted(), 1);
    }
}

TEST(ConnOpen, AllAddressesRefusingFailsWithErrno)
{
    int port = closed_port();
    int rc = orvtest::run_with_hosts("::1 multi.test\n127.0.0.1 multi.test\n", [&] {
        auto url = make_url("multi.test", port);
        if (orvtest::last(fetch_conn_open(url.get(), 0, 0)) != nullptr)
            return 1;
        // When every address refuses, the error is the connect's FETCH_E_DOWN, not a resolver
        // error.
        return fetchLastErrCode == FETCH_E_DOWN ? 0 : 2;
    });
    if (rc == orvtest::HOSTS_UNAVAILABLE)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(rc, 0);
}

TEST(BindAddress, SetEmptyAndUnbindable)
{
    struct Case {
        const char *value; // NULL: unset
        const char *expect_peer;
    } cases[] = {
        {nullptr, "127.0.0.1"},
        {"", "127.0.0.1"},          // empty behaves as unset
        {"127.0.0.2", "127.0.0.2"}, // every 127/8 address is local on Linux
    };
    for (const Case &c : cases) {
        LoopbackServer server(greet);
        // ScopedEnv sets FETCH_BIND_ADDRESS, or with nullopt removes it, for this pass of the loop
        // only.
        ScopedEnv env("FETCH_BIND_ADDRESS", c.value ? std::optional<std::string>(c.value) : std::nullopt);
        auto url = make_url("127.0.0.1", server.port());
        OutputCapture err(2);
        ConnPtr conn(orvtest::last(fetch_conn_open(url.get(), AF_INET, 0)));
        EXPECT_EQ(err.text(), "");
        ASSERT_NE(conn, nullptr) << fetchLastErrString;
        ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
        // The server greets with the address it sees, so the reply shows which local address the
        // socket was bound to.
        EXPECT_EQ(std::string(conn->line), std::string("hello ") + c.expect_peer);
    }
}

// The bind warning is a diagnostic: printed in verbose mode only, once per
// address tried; the failure is the same either way.
TEST(BindAddress, UnbindableAddressFailsAndWarnsOnlyWhenVerbose)
{
    LoopbackServer server(greet);
    for (int verbose : {0, 1}) {
        SCOPED_TRACE(verbose);
        // 192.0.2.1 (documentation range) is on no interface here: bind
        // fails at once, nothing is sent anywhere.
        ScopedEnv env("FETCH_BIND_ADDRESS", "192.0.2.1");
        auto url = make_url("127.0.0.1", server.port());
        OutputCapture err(2);
        EXPECT_EQ(orvtest::last(fetch_conn_open(url.get(), AF_INET, verbose)), nullptr);
        // One warning when verbose with a single address to try, none when quiet.
        EXPECT_EQ(count_lines(err.text(), "failed to bind to '192.0.2.1'"), verbose);
        if (!verbose) {
            EXPECT_EQ(err.text(), "");
        }
        // A bind failure is FETCH_E_NETWORK, apart from the FETCH_E_DOWN of a refused connect,
        // with EADDRNOTAVAIL's text.
        EXPECT_EQ(fetchLastErrCode, FETCH_E_NETWORK);
        EXPECT_STREQ(fetchLastErrString, strerror(EADDRNOTAVAIL));
    }
    int port = server.port();
    int rc = orvtest::run_with_hosts("::1 multi.test\n127.0.0.1 multi.test\n", [&] {
        ScopedEnv env("FETCH_BIND_ADDRESS", "192.0.2.1");
        auto url = make_url("multi.test", port);
        OutputCapture err(2);
        if (orvtest::last(fetch_conn_open(url.get(), 0, 1)) != nullptr)
            return 1;
        // ::1 is not tried (the bind address has no IPv6 form); 127.0.0.1 is.
        return count_lines(err.text(), "failed to bind to '192.0.2.1'") == 1 ? 0 : 2;
    });
    if (rc == orvtest::HOSTS_UNAVAILABLE)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(rc, 0);
    // No connection at all reached the server: every attempt stopped at the bind.
    EXPECT_EQ(server.accepted(), 0);
}

TEST(BindLocal, ResultOnly)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_TRUE(fetch_bind_local(fd, AF_INET, "127.0.0.1").ok());
    close(fd);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // fetch_bind_local hands back a result carrying errno; an IPv6 literal on an AF_INET socket
    // fails with EADDRNOTAVAIL.
    EXPECT_EQ(fetch_bind_local(fd, AF_INET, "::1").sys_errno(), EADDRNOTAVAIL); // no IPv4 form
    EXPECT_EQ(fetch_bind_local(fd, AF_INET, "192.0.2.1").sys_errno(), EADDRNOTAVAIL);
    close(fd);
}

TEST(ConnClose, BareRecordClosesItsSocket)
{
    int fds[2];
    // A socket pair gives a connected descriptor without any network, for a record with no origin.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FetchConn *conn = fetch_conn_new(fds[0]).release();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->wait_events, POLLIN);
    EXPECT_EQ(conn->origin, nullptr);
    EXPECT_EQ(fetch_close(conn), 0);
    // F_GETFD failing shows fetch_close closed the descriptor.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1); // closed
    close(fds[1]);

    // The close's own failure is what fetch_close returns.
    conn = fetch_conn_new(fds[0]).release();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(fetch_close(conn), -1);
    EXPECT_EQ(errno, EBADF);
}

// Opens and closes many connections, plain and TLS, succeeding and failing
// at every stage, and checks that the process ends with the descriptors it
// started with.
TEST(ConnLeaks, ManyConnectionsLeaveNoDescriptor)
{
    orvtest::TestCa ca;
    orvtest::TestCert leaf = ca.issue({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
    orvtest::TempDir dir;
    ScopedEnv trust_file("SSL_CERT_FILE", ca.write_pem(dir.path() + "/ca.pem"));
    ScopedEnv trust_dir("SSL_CERT_DIR", dir.path());

    // The plain server answers only after reading "q", so each round both writes and reads on the
    // connection.
    LoopbackServer plain([](Peer &peer) {
        if (peer.read_some(1) == "q")
            peer.write("answer\n");
    });
    LoopbackServer tls([](Peer &peer) { peer.write("secret\n"); }, {.tls = &leaf});
    int refused = closed_port();

    int opened = 0, failed = 0;
    // Each round makes three successful opens (plain, TLS by name, TLS by address) and three
    // failures (refused, unbindable, wrong host name at the handshake).
    auto one_round = [&] {
        // Plain: request and answer.
        auto url = make_url("127.0.0.1", plain.port());
        if (FetchConn *c = orvtest::last(fetch_conn_open(url.get(), AF_INET, 0))) {
            opened++;
            orvtest::last(fetch_conn_printf(c, "q"));
            orvtest::last(fetch_conn_getline(c));
            fetch_close(c);
        }
        // Plain: refused.
        auto nowhere = make_url("127.0.0.1", refused);
        if (orvtest::last(fetch_conn_open(nowhere.get(), AF_INET, 0)) == nullptr)
            failed++;
        // Plain: the bind address cannot be bound.
        {
            ScopedEnv bind("FETCH_BIND_ADDRESS", "192.0.2.1");
            OutputCapture quiet(2);
            if (orvtest::last(fetch_conn_open(url.get(), AF_INET, 0)) == nullptr)
                failed++;
        }
        // TLS: verified, verbose (keeps the peer certificate), read.
        auto good = make_url("localhost", tls.port(), "https");
        if (FetchConn *c = orvtest::last(fetch_conn_open(good.get(), AF_INET, 0))) {
            opened++;
            OutputCapture quiet_out(1), quiet_err(2);
            if (orvtest::last(fetch_tls_start(c, good.get(), 1)) == 0)
                orvtest::last(fetch_conn_getline(c));
            fetch_close(c);
        }
        // TLS: wrong host name, handshake fails; the objects stay in the record.
        auto wrong = make_url("127.0.0.1", tls.port(), "https");
        if (FetchConn *c = orvtest::last(fetch_conn_open(wrong.get(), AF_INET, 0))) {
            opened++;
            // Renaming the host after connecting makes the handshake check the certificate against
            // a name it does not carry.
            strcpy(wrong->host, "otherhost");
            OutputCapture quiet(2);
            if (orvtest::last(fetch_tls_start(c, wrong.get(), 0)) != 0)
                failed++;
            fetch_close(c);
        }
    };

    // The warm-up round runs before counting, so descriptors the TLS library keeps for the life of
    // the process are not taken for leaks.
    one_round(); // let OpenSSL load what it keeps for the process
    ASSERT_TRUE(plain.wait_handled(1));
    ASSERT_TRUE(tls.wait_handled(2));
    size_t before = orvtest::count_open_fds();
    std::string before_list = orvtest::describe_open_fds();
    opened = failed = 0;

    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; i++)
        one_round();
    ASSERT_TRUE(plain.wait_handled(1 + kRounds));
    // Waiting until each connection is handled, one per round for the plain server and two for the
    // TLS one, ensures the server side has closed its sockets before counting.
    ASSERT_TRUE(tls.wait_handled(2 + 2 * kRounds));

    EXPECT_EQ(opened, 3 * kRounds);
    EXPECT_EQ(failed, 3 * kRounds);
    // On a mismatch both descriptor listings are printed to show which ones were left open.
    EXPECT_EQ(orvtest::count_open_fds(), before) << "before:\n" << before_list << "after:\n"
                                                 << orvtest::describe_open_fds();
    RecordProperty("connections_opened", opened);
    RecordProperty("opens_failed", failed);
}

} // namespace

// SPDX-License-Identifier: MIT
// TLS start and TLS I/O against a loopback TLS server presenting
// certificates made at run time.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fetch/error.h"
#include "fetch/result.h"
#include "net/conn.h"
#include "net/io.h"
#include "net/tls.h"
#include "support/handles.h"
#include "support/loopback.h"
#include "support/scoped.h"
#include "support/test_ca.h"
#include "support/results.h"

using namespace orvfetch;

namespace {

using namespace std::chrono_literals;
using orvtest::CertOptions;
using orvtest::LoopbackServer;
using orvtest::OutputCapture;
using orvtest::Peer;
using orvtest::ScopedEnv;
using orvtest::TestCa;
using orvtest::TestCert;

using orvtest::ConnPtr;
using orvtest::UrlPtr;

class TlsTest : public ::testing::Test {
protected:
    orvtest::ScopedSettings settings_;

    static void SetUpTestSuite()
    {
        ca_ = new TestCa("orvfetch test CA");
        other_ca_ = new TestCa("unrelated CA");
    }
    static void TearDownTestSuite()
    {
        delete ca_;
        delete other_ca_;
    }

    void SetUp() override
    {
        // Trust our CA alone: the file holds it, the directory is empty.
        trust_file_.emplace("SSL_CERT_FILE", ca_->write_pem(dir_.path() + "/ca.pem"));
        trust_dir_.emplace("SSL_CERT_DIR", dir_.path());
    }

    static TestCert good_leaf() { return ca_->issue({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}}); }

    // Opens a TCP connection to the server; the TLS start then names host.
    static ConnPtr open_plain(const LoopbackServer &server)
    {
        UrlPtr url(fetchUrlMake("https", "127.0.0.1", server.port(), "/", nullptr, nullptr));
        return ConnPtr(orvtest::last(fetch_conn_open(url.get(), AF_INET, 0)));
    }

    static UrlPtr url_for(const char *host, int port)
    {
        return UrlPtr(fetchUrlMake("https", host, port, "/", nullptr, nullptr));
    }

    // Connects and starts TLS for host; the start's stderr and stdout are
    // kept in err_ and out_.
    ConnPtr open_tls(const LoopbackServer &server, const char *host, int verbose = 0, int *rc = nullptr)
    {
        ConnPtr conn = open_plain(server);
        if (!conn)
            return conn;
        auto url = url_for(host, server.port());
        OutputCapture out(1), err(2);
        int result = orvtest::last(fetch_tls_start(conn.get(), url.get(), verbose));
        out_ = out.text();
        err_ = err.text();
        if (rc != nullptr)
            *rc = result;
        return conn;
    }

    static TestCa *ca_;
    static TestCa *other_ca_;
    orvtest::TempDir dir_;
    std::optional<ScopedEnv> trust_file_, trust_dir_;
    std::string out_, err_;
};

TestCa *TlsTest::ca_ = nullptr;
TestCa *TlsTest::other_ca_ = nullptr;

// Answers every line with "echo:" and the line, and remembers the server
// name indication it was given.
struct EchoServer {
    std::mutex mutex;
    std::vector<std::string> names;
    LoopbackServer server;

    explicit EchoServer(const TestCert &leaf)
        : server(
              [this](Peer &peer) {
                  {
                      std::lock_guard lock(mutex);
                      names.push_back(peer.server_name());
                  }
                  for (std::string got; !(got = peer.read_some()).empty();)
                      peer.write("echo:" + got);
              },
              {.tls = &leaf})
    {
    }
    std::string name(size_t i)
    {
        std::lock_guard lock(mutex);
        return i < names.size() ? names[i] : "<none>";
    }
};

TEST_F(TlsTest, VerifiedByNameSilentlyWithServerNameIndication)
{
    TestCert leaf = good_leaf();
    EchoServer echo(leaf);
    int rc = -1;
    ConnPtr conn = open_tls(echo.server, "localhost", 0, &rc);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(rc, 0) << err_;
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "");
    EXPECT_NE(conn->tls_handle, nullptr);
    EXPECT_NE(SSL_get_SSL_CTX(conn->tls_handle), nullptr);
    EXPECT_EQ(conn->tls_peer_cert, nullptr);
    EXPECT_EQ(conn->wait_events, 0);

    ASSERT_EQ(orvtest::last(fetch_conn_printf(conn.get(), "ping\n")), 0);
    ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
    EXPECT_STREQ(conn->line, "echo:ping");
    conn.reset();
    ASSERT_TRUE(echo.server.wait_handled(1));
    EXPECT_EQ(echo.name(0), "localhost");
}

TEST_F(TlsTest, IpLiteralIsCheckedAgainstAddressesAndSendsNoName)
{
    TestCert leaf = good_leaf();
    EchoServer echo(leaf);
    int rc = -1;
    ConnPtr conn = open_tls(echo.server, "127.0.0.1", 0, &rc);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(rc, 0) << err_;
    ASSERT_EQ(orvtest::last(fetch_conn_printf(conn.get(), "ip\n")), 0);
    ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
    EXPECT_STREQ(conn->line, "echo:ip");
    conn.reset();
    ASSERT_TRUE(echo.server.wait_handled(1));
    EXPECT_EQ(echo.name(0), "");
}

TEST_F(TlsTest, TrustFromCertificateDirectory)
{
    // The hashed-name layout OpenSSL looks up in SSL_CERT_DIR.
    orvtest::TempDir hashed;
    char name[32];
    snprintf(name, sizeof name, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(ca_->cert()), nullptr, nullptr, nullptr));
    ca_->write_pem(hashed.path() + "/" + name);
    ScopedEnv file("SSL_CERT_FILE", dir_.path() + "/absent.pem");
    ScopedEnv certdir("SSL_CERT_DIR", hashed.path());

    TestCert leaf = good_leaf();
    EchoServer echo(leaf);
    int rc = -1;
    ConnPtr conn = open_tls(echo.server, "localhost", 0, &rc);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(rc, 0) << err_;
}

TEST_F(TlsTest, CertificateFailuresNameHostAndReason)
{
    using std::chrono::hours;
    struct Case {
        const char *what;
        TestCert leaf;
        const char *host;
        long verify_error;
    };
    const Case cases[] = {
        {"wrong host name", ca_->issue({.dns_names = {"other.test"}}), "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
        {"partial-label wildcard", ca_->issue({.dns_names = {"f*.example.test"}}), "foo.example.test",
         X509_V_ERR_HOSTNAME_MISMATCH},
        // Without subjectAltName entries the Common Name does not stand in.
        {"host in the Common Name only", ca_->issue({.common_name = "localhost"}), "localhost",
         X509_V_ERR_HOSTNAME_MISMATCH},
        {"address in the Common Name only", ca_->issue({.common_name = "127.0.0.1"}), "127.0.0.1",
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"expired", ca_->issue({.dns_names = {"localhost"}, .not_before = -hours(240), .not_after = -hours(24)}),
         "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
        {"not yet valid", ca_->issue({.dns_names = {"localhost"}, .not_before = hours(24), .not_after = hours(240)}),
         "localhost", X509_V_ERR_CERT_NOT_YET_VALID},
        {"self-signed", TestCa::self_signed({.dns_names = {"localhost"}}), "localhost",
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        // The server sends the unrelated CA along: a chain ending in a root we do not trust.
        {"untrusted CA", other_ca_->issue({.dns_names = {"localhost"}}), "localhost",
         X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
        {"IP literal, names only", ca_->issue({.dns_names = {"localhost", "127.0.0.1"}}), "127.0.0.1",
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"IP literal, other address", ca_->issue({.ip_addresses = {"127.0.0.2"}}), "127.0.0.1",
         X509_V_ERR_IP_ADDRESS_MISMATCH},
    };
    for (const Case &c : cases) {
        for (int verbose : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (verbose ? ", verbose" : ""));
            LoopbackServer server([](Peer &) {}, {.tls = &c.leaf});
            int rc = 0;
            ConnPtr conn = open_tls(server, c.host, verbose, &rc);
            ASSERT_NE(conn, nullptr);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(fetchLastErrCode, FETCH_E_AUTH);
            EXPECT_EQ(std::string(fetchLastErrString), std::string(c.host) + ": certificate verify failed: " +
                                                            X509_verify_cert_error_string(c.verify_error));
            // OpenSSL's own lines only when asked for; never on standard output.
            EXPECT_EQ(err_.find("certificate verify failed") != std::string::npos, verbose == 1) << err_;
            EXPECT_EQ(out_, "");
            // The objects stay in the record until fetch_close frees them.
            EXPECT_NE(conn->tls_handle, nullptr);
            conn.reset();
            ASSERT_TRUE(server.wait_handled(1));
            EXPECT_EQ(server.tls_failures(), 1);
        }
    }
}

// Servers that fail the handshake in other ways, scripted byte for byte on
// a plain socket.
TEST_F(TlsTest, HandshakeFailuresCarryTheirReason)
{
    // A fatal protocol_version alert, as a server sends when it refuses
    // every version the client offers.
    const std::string version_alert("\x15\x03\x03\x00\x02\x02\x46", 7);
    struct Case {
        const char *what;
        std::function<void(Peer &)> server;
        int category;
        std::string text; // the last error's text
    };
    const Case cases[] = {
        {"protocol version alert",
         [&](Peer &peer) {
             peer.read_some();
             peer.write(version_alert);
             peer.wait_client_close();
         },
         FETCH_E_PROTO, "localhost: TLS handshake failed: tlsv1 alert protocol version"},
        {"not TLS at all",
         [](Peer &peer) {
             peer.read_some();
             peer.write("HTTP/1.1 400 Bad Request\r\n\r\n");
             peer.wait_client_close();
         },
         FETCH_E_PROTO, "localhost: TLS handshake failed: wrong version number"},
        {"reset",
         [](Peer &peer) {
             peer.read_some();
             peer.reset();
         },
         FETCH_E_ABORT, strerror(ECONNRESET)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server(c.server);
        int rc = 0;
        ConnPtr conn = open_tls(server, "localhost", 0, &rc);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(fetchLastErrCode, c.category);
        EXPECT_EQ(std::string(fetchLastErrString), c.text);
        EXPECT_EQ(err_, "");
        EXPECT_EQ(out_, "");
    }
}

// A server that accepts and never answers the ClientHello: fetchTimeout
// bounds the whole handshake.
TEST_F(TlsTest, SilentServerTimesOutTheHandshake)
{
    LoopbackServer server([](Peer &peer) { peer.wait_client_close(); });
    fetchTimeout = 1;
    auto start = std::chrono::steady_clock::now();
    int rc = 0;
    ConnPtr conn = open_tls(server, "localhost", 0, &rc);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(fetchLastErrString, strerror(ETIMEDOUT));
    EXPECT_EQ(fetchLastErrCode, FETCH_E_TIMEOUT);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
}

TEST_F(TlsTest, VerboseReportsCipherAndCertificateNamesOnStandardError)
{
    TestCert leaf = good_leaf();
    EchoServer echo(leaf);
    int rc = -1;
    ConnPtr conn = open_tls(echo.server, "localhost", 1, &rc);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(rc, 0) << err_;
    const char *cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(conn->tls_handle));
    EXPECT_EQ(err_, std::string("SSL connection established using ") + cipher + "\n" +
                        "Certificate subject: /O=orvfetch tests/CN=localhost\n"
                        "Certificate issuer: /O=orvfetch tests/CN=orvfetch test CA\n");
    EXPECT_EQ(out_, "");
    ASSERT_NE(conn->tls_peer_cert, nullptr);
    EXPECT_EQ(X509_cmp(conn->tls_peer_cert, leaf.cert()), 0);
}

TEST_F(TlsTest, ReadIsBoundedByTheTimeOut)
{
    TestCert leaf = good_leaf();
    // After the handshake the server says nothing (TLS 1.3 session tickets
    // still arrive, which must not be mistaken for data or block the read).
    LoopbackServer server([](Peer &peer) { peer.wait_client_close(); }, {.tls = &leaf});
    int rc = -1;
    ConnPtr conn = open_tls(server, "localhost", 0, &rc);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(rc, 0) << err_;
    fetchTimeout = 1;
    char buf[64];
    EXPECT_EQ(orvtest::last(fetch_conn_read(conn.get(), buf, sizeof buf)), -1);
    EXPECT_STREQ(fetchLastErrString, strerror(ETIMEDOUT));
    EXPECT_EQ(fetchLastErrCode, FETCH_E_TIMEOUT);
    EXPECT_EQ(orvtest::last(fetch_conn_getline(conn.get())), -1);
}

TEST_F(TlsTest, WriteToAPeerThatNeverReadsTimesOut)
{
    TestCert leaf = good_leaf();
    LoopbackServer server([](Peer &peer) { peer.pause(60s); }, {.tls = &leaf});
    int rc = -1;
    ConnPtr conn = open_tls(server, "localhost", 0, &rc);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(rc, 0) << err_;
    fetchTimeout = 1;
    std::vector<char> big(64 << 20, 't');
    EXPECT_EQ(orvtest::last(fetch_conn_write(conn.get(), big.data(), big.size())), -1);
    EXPECT_STREQ(fetchLastErrString, strerror(ETIMEDOUT));
}

TEST_F(TlsTest, HowTheStreamEnds)
{
    TestCert leaf = good_leaf();
    enum End { orderly, cut, reset };
    struct Case {
        const char *what;
        End end;
        ssize_t result;
        int err; // errno when the result is -1
    } cases[] = {
        {"close_notify", orderly, 0, 0},
        {"cut without close_notify", cut, -1, EIO},
        {"reset", reset, -1, ECONNRESET},
    };
    std::atomic<End> how{orderly};
    LoopbackServer server(
        [&](Peer &peer) {
            peer.write("last words\n");
            // The end comes once the client has read the line: a reset
            // would otherwise discard it.
            peer.read_some(1);
            switch (how.load()) {
            case orderly:
                peer.close();
                break;
            case cut:
                peer.cut();
                break;
            case reset:
                peer.reset();
                break;
            }
        },
        {.tls = &leaf});
    int served = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        how = c.end;
        int rc = -1;
        ConnPtr conn = open_tls(server, "localhost", 0, &rc);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(rc, 0) << err_;
        ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
        EXPECT_STREQ(conn->line, "last words");
        ASSERT_EQ(orvtest::last(fetch_conn_write(conn.get(), "x", 1)), 0);
        ASSERT_TRUE(server.wait_handled(++served));
        char buf[64];
        Status::failure(FETCH_E_OK, "stale").publish();
        ssize_t n = orvtest::last(fetch_conn_read(conn.get(), buf, sizeof buf));
        EXPECT_EQ(n, c.result);
        if (c.result < 0) {
            EXPECT_STREQ(fetchLastErrString, strerror(c.err));
        }
    }
}

TEST_F(TlsTest, WriteToAResetPeerFailsWithoutSigpipe)
{
    TestCert leaf = good_leaf();
    LoopbackServer server([](Peer &peer) { peer.reset(); }, {.tls = &leaf});
    int rc = -1;
    ConnPtr conn = open_tls(server, "localhost", 0, &rc);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(rc, 0) << err_;
    ASSERT_TRUE(server.wait_handled(1));
    std::string chunk(4096, 'w');
    int result = 0;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (result == 0 && std::chrono::steady_clock::now() < until)
        result = orvtest::last(fetch_conn_printf(conn.get(), "%s", chunk.c_str()));
    ASSERT_EQ(result, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
}

// A header line followed by a large body, read the way the HTTP client does:
// the line reader first, then big reads that start with the read-ahead bytes.
TEST_F(TlsTest, BulkTransferArrivesIntact)
{
    constexpr size_t kBody = 16 << 20;
    std::string body(kBody, '\0');
    for (size_t i = 0; i < kBody; i++)
        body[i] = static_cast<char>(i % 251);
    TestCert leaf = good_leaf();
    LoopbackServer server([&](Peer &peer) { peer.write("HTTP/1.1 200 OK\r\n" + body); }, {.tls = &leaf});

    for (int timeout : {0, 30}) {
        SCOPED_TRACE("fetchTimeout " + std::to_string(timeout));
        int rc = -1;
        ConnPtr conn = open_tls(server, "localhost", 0, &rc);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(rc, 0) << err_;
        fetchTimeout = timeout;
        ASSERT_EQ(orvtest::last(fetch_conn_getline(conn.get())), 0);
        EXPECT_STREQ(conn->line, "HTTP/1.1 200 OK\r");
        std::string got;
        got.reserve(kBody);
        std::vector<char> buf(64 * 1024);
        ssize_t n;
        while ((n = orvtest::last(fetch_conn_read(conn.get(), buf.data(), buf.size()))) > 0)
            got.append(buf.data(), static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << fetchLastErrString;
        EXPECT_EQ(got.size(), kBody);
        EXPECT_TRUE(got == body);
    }
}

TEST_F(TlsTest, StartingTwiceIsRefused)
{
    TestCert leaf = good_leaf();
    EchoServer echo(leaf);
    int rc = -1;
    ConnPtr conn = open_tls(echo.server, "localhost", 0, &rc);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(rc, 0) << err_;
    auto url = url_for("localhost", echo.server.port());
    OutputCapture err(2);
    EXPECT_EQ(orvtest::last(fetch_tls_start(conn.get(), url.get(), 0)), -1);
    EXPECT_STREQ(fetchLastErrString, "localhost: TLS start failed: connection already started");
    EXPECT_EQ(err.text(), "");
}

// Sessions: one context for the process, a kept session offered to the same
// host name and port only, dropped on request and when the trust changes.
class TlsSessions : public TlsTest {
protected:
    void SetUp() override
    {
        TlsTest::SetUp();
        fetch_tls_forget();
    }
    void TearDown() override { fetch_tls_forget(); }

    // Starts TLS to the echo server as host, exchanges a line (TLS 1.3
    // sessions arrive after the handshake) and tells whether the session
    // was resumed; -1 when the start failed.
    int connect_once(EchoServer &echo, const char *host)
    {
        int rc = -1;
        ConnPtr conn = open_tls(echo.server, host, 0, &rc);
        if (!conn || rc != 0)
            return -1;
        if (orvtest::last(fetch_conn_printf(conn.get(), "ping\n")) != 0 || orvtest::last(fetch_conn_getline(conn.get())) != 0)
            return -1;
        EXPECT_STREQ(conn->line, "echo:ping");
        return SSL_session_reused(conn->tls_handle);
    }
};

TEST_F(TlsSessions, ResumedForTheSameNameOnly)
{
    TestCert leaf = good_leaf();
    EchoServer echo(leaf);
    EXPECT_EQ(connect_once(echo, "localhost"), 0);
    EXPECT_EQ(connect_once(echo, "localhost"), 1);
    EXPECT_EQ(connect_once(echo, "localhost"), 1);
    // The same server under another name gets a full handshake.
    EXPECT_EQ(connect_once(echo, "127.0.0.1"), 0);
    EXPECT_EQ(connect_once(echo, "127.0.0.1"), 1);
    EXPECT_EQ(connect_once(echo, "localhost"), 1);

    fetchCacheCloseAll();
    EXPECT_EQ(connect_once(echo, "localhost"), 0);
}

TEST_F(TlsSessions, ContextIsSharedAndRemadeWhenTheTrustChanges)
{
    TestCert leaf = good_leaf();
    // Handshakes only: the records below stay open on our side.
    LoopbackServer server([](Peer &) {}, {.tls = &leaf});
    int rc = -1;
    ConnPtr first = open_tls(server, "localhost", 0, &rc);
    ASSERT_EQ(rc, 0) << err_;
    ConnPtr second = open_tls(server, "localhost", 0, &rc);
    ASSERT_EQ(rc, 0) << err_;
    EXPECT_EQ(SSL_get_SSL_CTX(first->tls_handle), SSL_get_SSL_CTX(second->tls_handle));

    // Trusting another CA alone: a new context, and the server's
    // certificate no longer verifies.
    orvtest::TempDir other;
    {
        ScopedEnv file("SSL_CERT_FILE", other_ca_->write_pem(other.path() + "/other.pem"));
        ConnPtr refused = open_tls(server, "localhost", 0, &rc);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(fetchLastErrCode, FETCH_E_AUTH);
        ASSERT_NE(refused, nullptr);
        EXPECT_NE(SSL_get_SSL_CTX(refused->tls_handle), SSL_get_SSL_CTX(first->tls_handle));
    }
    // Back to the first setting: yet another context with a full handshake;
    // the records made before still hold theirs.
    ConnPtr third = open_tls(server, "localhost", 0, &rc);
    ASSERT_EQ(rc, 0) << err_;
    EXPECT_EQ(SSL_session_reused(third->tls_handle), 0);
    EXPECT_NE(SSL_get_SSL_CTX(third->tls_handle), SSL_get_SSL_CTX(first->tls_handle));
    // The first record's SSL object still holds its own context.
    EXPECT_NE(SSL_CTX_get_cert_store(SSL_get_SSL_CTX(first->tls_handle)), nullptr);

    // The session that reaches the first record now (TLS 1.3 tickets come
    // with the first read) belongs to trust that was replaced: not kept.
    char buf[64];
    EXPECT_GE(orvtest::last(fetch_conn_read(first.get(), buf, sizeof buf)), 0);
    ConnPtr fourth = open_tls(server, "localhost", 0, &rc);
    ASSERT_EQ(rc, 0) << err_;
    EXPECT_EQ(SSL_session_reused(fourth->tls_handle), 0);
}

} // namespace

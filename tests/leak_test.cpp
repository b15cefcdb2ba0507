// SPDX-License-Identifier: MIT
// Thousands of requests through the public entry points, plain and TLS,
// along every way a request can end: success, a connection kept in the
// cache, a refused connection, a refused certificate, an error status, a
// server that closes early.  Each way must leave the process with exactly
// the descriptors it had before; AddressSanitizer and valgrind check the
// memory side of the same runs.
//
// ORVFETCH_LEAK_ROUNDS sets the number of requests per way (default 1000;
// TLS ways make half as many); the valgrind script lowers it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "fetch/error.h"
#include "support/fd_count.h"
#include "support/loopback.h"
#include "support/scoped.h"
#include "support/test_ca.h"

using namespace orvfetch;

namespace {

using orvtest::count_open_fds;
using orvtest::describe_open_fds;
using orvtest::LoopbackServer;
using orvtest::OutputCapture;
using orvtest::Peer;
using orvtest::ScopedEnv;
using orvtest::TestCa;
using orvtest::TestCert;

int rounds()
{
    const char *v = getenv("ORVFETCH_LEAK_ROUNDS");
    int n = v != nullptr ? atoi(v) : 0;
    return n > 0 ? n : 1000;
}

// Returns the path of a request head's request line ("" when there is none).
std::string path_of(const std::string &head)
{
    size_t start = head.find(' ');
    size_t end = start == std::string::npos ? start : head.find(' ', start + 1);
    return end == std::string::npos ? "" : head.substr(start + 1, end - start - 1);
}

// One server for every plain and TLS way; the path says how to answer.
void serve(Peer &peer)
{
    for (;;) {
        std::string head = peer.read_head();
        std::string path = path_of(head);
        if (path == "/ok") {
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
            if (head.rfind("GET", 0) == 0)
                peer.write("ok");
        } else if (path == "/keep") {
            // Answers on the same connection until the client closes it.
            if (peer.write("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"))
                continue;
        } else if (path == "/dir/") {
            peer.write("HTTP/1.1 200 OK\r\n\r\n<a href=\"a\">a</a> <a href=\"b\">b</a> <a href=\"c\">c</a>");
        } else if (path == "/missing") {
            peer.write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n");
        } else if (path == "/cut") {
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
        }
        // "/silent" and anything else: closed without an answer.
        peer.close();
        return;
    }
}

// A port on 127.0.0.1 where nothing listens.
int closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    bind(fd, reinterpret_cast<sockaddr *>(&sin), len);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

// Gets url and reads it to its end.  Returns what arrived, or nullopt when
// the get failed; *last receives the read that ended the stream.
std::optional<std::string> get(const std::string &url, ssize_t *last = nullptr)
{
    FetchStream *s = fetchGetStr(url.c_str(), nullptr, nullptr);
    if (s == nullptr)
        return std::nullopt;
    std::string body;
    char buf[4096];
    ssize_t n;
    while ((n = fetchStreamRead(s, buf, sizeof buf)) > 0)
        body.append(buf, static_cast<size_t>(n));
    fetchStreamClose(s);
    if (last != nullptr)
        *last = n;
    return body;
}

bool failed_with(const std::optional<std::string> &got, int code)
{
    return !got.has_value() && fetchLastErrCode == code;
}

class Leaks : public ::testing::Test {
protected:
    static TestCa *ca_;
    orvtest::ScopedSettings settings_;
    orvtest::TempDir dir_;
    std::optional<ScopedEnv> trust_file_, trust_dir_;
    ScopedEnv proxy_{"HTTP_PROXY", std::nullopt};
    ScopedEnv proxy_lc_{"http_proxy", std::nullopt};

    static void SetUpTestSuite() { ca_ = new TestCa("leak test CA"); }
    static void TearDownTestSuite()
    {
        delete ca_;
        ca_ = nullptr;
    }

    void SetUp() override
    {
        trust_file_.emplace("SSL_CERT_FILE", ca_->write_pem(dir_.path() + "/ca.pem"));
        trust_dir_.emplace("SSL_CERT_DIR", dir_.path());
    }

    // Runs one way count times with the servers already up and idle, and
    // checks that every call ended as expected and left no descriptor.
    static void run_way(const char *what, int count, const std::function<bool()> &once,
                        std::initializer_list<const LoopbackServer *> servers)
    {
        SCOPED_TRACE(what);
        auto settle = [&] {
            for (const LoopbackServer *s : servers)
                ASSERT_TRUE(s->wait_handled(s->accepted()));
        };
        settle();
        size_t before = count_open_fds();
        int unexpected = 0;
        for (int i = 0; i < count; i++)
            if (!once())
                unexpected++;
        fetchCacheCloseAll();
        settle();
        EXPECT_EQ(unexpected, 0) << "last error: " << fetchLastErrString;
        EXPECT_EQ(count_open_fds(), before) << describe_open_fds();
    }
};

TestCa *Leaks::ca_ = nullptr;

TEST_F(Leaks, EveryWayARequestEndsLeavesNoDescriptor)
{
    const int n = rounds();
    TestCert good = ca_->issue({.dns_names = {"localhost"}});
    TestCert stranger = TestCa::self_signed({.dns_names = {"localhost"}});
    size_t at_start = count_open_fds();
    {
        LoopbackServer plain(serve);
        LoopbackServer tls(serve, {.tls = &good});
        LoopbackServer untrusted(serve, {.tls = &stranger});
        const std::string http = plain.url();
        const std::string https = "https://localhost:" + std::to_string(tls.port());
        const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port()) + "/ok";
        const std::string unverified = "https://localhost:" + std::to_string(untrusted.port()) + "/ok";
        std::initializer_list<const LoopbackServer *> all = {&plain, &tls, &untrusted};

        run_way("plain get", n, [&] { return get(http + "/ok") == "ok"; }, all);
        run_way("plain stat", n, [&] {
            FetchUrlInfo info;
            return fetchStatStr((http + "/ok").c_str(), &info, nullptr) == 0 && info.size == 2;
        }, all);
        run_way("plain listing", n, [&] {
            FetchUrlList list;
            fetchUrlListInit(&list);
            bool ok = fetchListStr(&list, (http + "/dir/").c_str(), nullptr, nullptr) == 0 && list.count == 3;
            fetchUrlListFree(&list);
            return ok;
        }, all);
        fetchCacheSetLimits(4, 4);
        run_way("kept alive in the cache", n, [&] { return get(http + "/keep") == "ok"; }, all);
        fetchCacheSetLimits(0, 0);
        run_way("connection refused", n, [&] { return failed_with(get(nowhere), FETCH_E_DOWN); }, all);
        run_way("error status", n, [&] { return failed_with(get(http + "/missing"), FETCH_E_UNAVAIL); }, all);
        run_way("closed before the status line", n,
                [&] { return failed_with(get(http + "/silent"), FETCH_E_PROTO); }, all);
        run_way("closed in the body", n, [&] {
            ssize_t last = 0;
            return get(http + "/cut", &last) == "abc" && last == -1 && fetchLastErrCode == FETCH_E_ABORT;
        }, all);
        run_way("TLS get", n / 2, [&] { return get(https + "/ok") == "ok"; }, all);
        run_way("TLS closed in the body", n / 2, [&] {
            ssize_t last = 0;
            return get(https + "/cut", &last) == "abc" && last == -1;
        }, all);
        {
            // The TLS start explains every refusal on standard error.
            OutputCapture messages(2);
            run_way("TLS certificate refused", n / 2,
                    [&] { return failed_with(get(unverified), FETCH_E_AUTH); }, all);
        }
        EXPECT_EQ(untrusted.tls_failures(), n / 2);
    }
    EXPECT_EQ(count_open_fds(), at_start) << describe_open_fds();
}

} // namespace

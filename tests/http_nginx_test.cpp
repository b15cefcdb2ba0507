// SPDX-License-Identifier: MIT
// The HTTP client against a real nginx on loopback, plain and over TLS with
// the mirror's test CA trusted through SSL_CERT_FILE: static files byte for
// byte with size and time, restarts, conditional gets, redirects, Basic
// authorization, chunked bodies, HEAD, connection reuse as nginx itself
// counts it, and the TLS refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "support/fd_count.h"
#include "support/fetched.h"
#include "support/handles.h"
#include "support/hosts_override.h"
#include "support/http_env.h"
#include "support/mirror.h"
#include "support/scoped.h"
#include "support/streams.h"
#include "support/test_ca.h"

using orvtest::Fetched;
using orvtest::NginxLogEntry;
using orvtest::ScopedEnv;
using orvtest::UrlPtr;
using orvtest::fetch;
using orvtest::random_bytes;

namespace {

// A fixed modification time for the files served, so that Last-Modified has
// a known value (2020-09-13 12:26:40 UTC).
constexpr int64_t kMtime = 1600000000;

const char *const kSchemes[] = {"http", "https"};

std::vector<std::string> request_lines(const std::vector<NginxLogEntry> &log)
{
    std::vector<std::string> lines;
    for (const NginxLogEntry &e : log)
        lines.push_back(e.request);
    return lines;
}

class Nginx : public orvtest::TrustingMirrorTest {
protected:
    // The URL of path on nginx's plain or TLS server.  The TLS URL names
    // "localhost", which the certificate carries.
    static std::string url(const std::string &scheme, const std::string &path)
    {
        return scheme == "https" ? mirror().https_url(path) : mirror().http_url(path);
    }

    // Puts a file under www with the fixed modification time.
    static void put(const std::string &relative, const std::string &content)
    {
        std::string path = mirror().put_file(relative, content);
        timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << strerror(errno);
    }

    // The access log lines written since `before`, waiting for at least n.
    static std::vector<NginxLogEntry> log_since(size_t before, size_t n)
    {
        auto log = mirror().wait_nginx_log(before + n);
        return std::vector<NginxLogEntry>(log.begin() + static_cast<ptrdiff_t>(std::min(before, log.size())),
                                          log.end());
    }
};

TEST_F(Nginx, StaticFilesArriveWholeWithSizeAndTime)
{
    const size_t sizes[] = {0, 1, 4096, 65537, (1u << 20) + 3};
    for (const char *scheme : kSchemes) {
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(scheme) + ", " + std::to_string(size) + " bytes");
            const std::string path = "/nginx-test/static/" + std::to_string(size) + ".bin";
            const std::string data = random_bytes(size, size);
            put(path, data);
            size_t before = mirror().nginx_log_size();

            FetchUrlInfo info;
            Fetched f = fetch(url(scheme, path), nullptr, &info);
            ASSERT_TRUE(f.opened) << f.text;
            EXPECT_TRUE(f.body == data);
            EXPECT_TRUE(f.clean) << f.text;
            EXPECT_EQ(info.size, static_cast<int64_t>(size));
            EXPECT_EQ(info.mtime, kMtime);
            EXPECT_EQ(info.atime, kMtime);
            EXPECT_EQ(f.offset, 0);
            EXPECT_EQ(f.length, static_cast<int64_t>(size));

            auto log = log_since(before, 1);
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].request, "GET " + path + " HTTP/1.1");
            EXPECT_EQ(log[0].scheme, scheme);
            EXPECT_EQ(log[0].status, 200);
            EXPECT_EQ(log[0].body_bytes, static_cast<long long>(size));
        }
    }
}

TEST_F(Nginx, RestartAtAnOffset)
{
    const std::string data = random_bytes(5000, 5000);
    put("/nginx-test/restart/data.bin", data);
    struct Case {
        const char *path;
        int64_t offset;
        int status;          // as nginx logs it (the last request)
        int error;           // 0: a stream is expected
        const char *text;    // the error text
        int64_t out_offset;  // the URL's offset and length afterwards
        int64_t out_length;
        int64_t size;        // info
    };
    const Case cases[] = {
        {"/nginx-test/restart/data.bin", 1000, 206, 0, "", 1000, 4000, 5000},
        {"/nginx-test/restart/data.bin", 4999, 206, 0, "", 4999, 1, 5000},
        // The restart offset travels with the redirect.
        {"/redirect/to/nginx-test/restart/data.bin", 2500, 206, 0, "", 2500, 2500, 5000},
        // The chunked location does not serve ranges: nginx answers with
        // the whole file, and the offset goes back to 0.
        {"/chunked/nginx-test/restart/data.bin", 1000, 200, 0, "", 0, -1, -1},
        // Beyond the end: nginx refuses the range.
        {"/nginx-test/restart/data.bin", 6000, 416, FETCH_E_UNAVAIL, "Requested Range Not Satisfiable", 0, 0, 0},
        // At the very end nginx's 416 confirms the size ("bytes */5000"): the
        // object is complete, and its error page is dropped, not delivered.
        {"/nginx-test/restart/data.bin", 5000, 416, 0, "", 5000, 0, 5000},
    };
    for (const char *scheme : kSchemes) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(scheme) + " " + c.path + " at " + std::to_string(c.offset));
            size_t before = mirror().nginx_log_size();
            UrlPtr u(fetchUrlParse(url(scheme, c.path).c_str()));
            ASSERT_NE(u, nullptr);
            u->offset = c.offset;
            FetchUrlInfo info;
            Fetched f = fetch(u.get(), nullptr, &info);
            if (c.error == 0) {
                ASSERT_TRUE(f.opened) << f.text;
                EXPECT_TRUE(f.clean) << f.text;
                EXPECT_TRUE(f.body == data.substr(static_cast<size_t>(c.out_offset))) << f.body.size();
                EXPECT_EQ(f.offset, c.out_offset);
                EXPECT_EQ(f.length, c.out_length);
                EXPECT_EQ(info.size, c.size);
            } else {
                EXPECT_FALSE(f.opened);
                EXPECT_EQ(f.code, c.error);
                EXPECT_EQ(f.text, c.text);
            }
            // A redirected request is logged twice; wait for the last line.
            auto log = log_since(before, strstr(c.path, "/redirect/") != nullptr ? 2 : 1);
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back().status, c.status);
        }
    }
}

TEST_F(Nginx, ServesOverIpv6)
{
    if (!mirror().ipv6())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    for (const char *scheme : kSchemes) {
        SCOPED_TRACE(scheme);
        std::string target = strcmp(scheme, "https") == 0 ? mirror().https_url("/hello.txt", "[::1]")
                                                           : mirror().http_url("/hello.txt", "[::1]");
        size_t before = mirror().nginx_log_size();
        Fetched f = fetch(target);
        EXPECT_EQ(f.body, "hello, world\n") << target << ": " << f.text;
        auto log = log_since(before, 1);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().request, "GET /hello.txt HTTP/1.1");
    }
}

TEST_F(Nginx, ConditionalGetIsAnsweredNotModified)
{
    const std::string data = "conditional body\n";
    put("/nginx-test/conditional/file.txt", data);
    struct Case {
        const char *path;
        const char *flags;
        int64_t last_modified;
        std::vector<int> statuses; // as nginx logs them
    };
    const Case cases[] = {
        {"/nginx-test/conditional/file.txt", "i", kMtime, {304}},
        {"/nginx-test/conditional/file.txt", "i", kMtime + 3600, {304}},
        {"/nginx-test/conditional/file.txt", "i", kMtime - 1, {200}},
        {"/nginx-test/conditional/file.txt", "", kMtime, {200}},
        {"/nginx-test/conditional/file.txt", "i", 0, {200}},
        // The redirected request carries no If-Modified-Since.
        {"/redirect/to/nginx-test/conditional/file.txt", "i", kMtime, {302, 200}},
    };
    for (const char *scheme : kSchemes) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(scheme) + " " + c.path + " flags '" + c.flags + "' since " +
                         std::to_string(c.last_modified));
            size_t before = mirror().nginx_log_size();
            UrlPtr u(fetchUrlParse(url(scheme, c.path).c_str()));
            ASSERT_NE(u, nullptr);
            u->last_modified = c.last_modified;
            FetchUrlInfo info;
            Fetched f = fetch(u.get(), c.flags, &info);
            if (c.statuses.back() == 304) {
                EXPECT_FALSE(f.opened);
                EXPECT_EQ(f.code, FETCH_E_UNCHANGED);
                EXPECT_EQ(f.text, "Not Modified");
            } else {
                ASSERT_TRUE(f.opened) << f.text;
                EXPECT_EQ(f.body, data);
            }
            EXPECT_EQ(info.mtime, kMtime);
            auto log = log_since(before, c.statuses.size());
            std::vector<int> statuses;
            for (const NginxLogEntry &e : log)
                statuses.push_back(e.status);
            EXPECT_EQ(statuses, c.statuses);
        }
    }
}

TEST_F(Nginx, Redirects)
{
    struct Case {
        const char *scheme;      // nullptr: both
        const char *path;
        const char *flags;
        const char *error;       // nullptr: hello.txt arrives
        size_t requests;
        const char *last_scheme; // of the last request
    };
    const Case cases[] = {
        {nullptr, "/redirect/302", "", nullptr, 2, nullptr},
        {nullptr, "/redirect/303", "", nullptr, 2, nullptr},
        {nullptr, "/redirect/307", "", nullptr, 2, nullptr},
        {nullptr, "/redirect/301", "", nullptr, 2, nullptr}, // absolute Location
        // 308 is followed like 307; with "A" a redirect is reported.
        {nullptr, "/redirect/308", "", nullptr, 2, nullptr},
        {nullptr, "/redirect/302", "A", "Moved Temporarily", 1, nullptr},
        // Four redirects and the file: five requests, the limit.
        {nullptr, "/redirect/chain/3", "", nullptr, 5, nullptr},
        // The fifth redirect ends the call with its own row.
        {nullptr, "/redirect/chain/4", "", "Moved Temporarily", 5, nullptr},
        {nullptr, "/redirect/loop", "", "Moved Temporarily", 5, nullptr},
        // Across schemes, to the other nginx server.
        {"http", "/redirect/tls/hello.txt", "", nullptr, 2, "https"},
        {"https", "/redirect/plain/hello.txt", "", nullptr, 2, "http"},
    };
    for (const char *scheme : kSchemes) {
        for (const Case &c : cases) {
            if (c.scheme != nullptr && strcmp(c.scheme, scheme) != 0)
                continue;
            SCOPED_TRACE(std::string(scheme) + " " + c.path + " flags '" + c.flags + "'");
            size_t before = mirror().nginx_log_size();
            Fetched f = fetch(url(scheme, c.path), c.flags);
            if (c.error == nullptr) {
                ASSERT_TRUE(f.opened) << f.text;
                EXPECT_EQ(f.body, "hello, world\n");
            } else {
                EXPECT_FALSE(f.opened);
                EXPECT_EQ(f.text, c.error);
            }
            auto log = log_since(before, c.requests);
            EXPECT_EQ(log.size(), c.requests) << testing::PrintToString(request_lines(log));
            if (!log.empty()) {
                EXPECT_EQ(log.back().scheme, c.last_scheme != nullptr ? c.last_scheme : scheme);
            }
        }
    }
}

TEST_F(Nginx, BasicAuthorization)
{
    using Logged = std::pair<std::string, int>; // Basic user sent ("-": none) and status
    struct Case {
        const char *scheme;      // nullptr: both
        const char *credentials; // "user:password@" in the URL
        const char *path;
        const char *http_auth;   // HTTP_AUTH, nullptr: unset
        bool callback;           // fetchAuthMethod supplies alice's password
        const char *error;       // nullptr: hello.txt arrives
        std::vector<Logged> log; // nginx's lines, request by request
    };
    const Case cases[] = {
        {nullptr, "alice:wonderland@", "/auth/hello.txt", nullptr, false, nullptr, {{"alice", 200}}},
        // Wrong credentials are sent twice, then the call gives up.
        {nullptr, "alice:wrong@", "/auth/hello.txt", nullptr, false, "Unauthorized", {{"alice", 401}, {"alice", 401}}},
        // Without any source of credentials there is no retry at all.
        {nullptr, "", "/auth/hello.txt", nullptr, false, "Unauthorized", {{"-", 401}}},
        // The environment and the callback are asked only after the 401.
        {nullptr, "", "/auth/hello.txt", "basic:orvfetch mirror:alice:wonderland", false, nullptr,
         {{"-", 401}, {"alice", 200}}},
        {nullptr, "", "/auth/hello.txt", nullptr, true, nullptr, {{"-", 401}, {"alice", 200}}},
        // A relative redirect stays on the server and keeps the credentials.
        {nullptr, "alice:wonderland@", "/redirect/to/auth/hello.txt", nullptr, false, nullptr,
         {{"alice", 302}, {"alice", 200}}},
        // "localhost" is another server than "127.0.0.1": neither the URL's
        // credentials nor HTTP_AUTH go there.
        {"http", "alice:wonderland@", "/redirect/localhost/auth/hello.txt", "basic:r:alice:wonderland", false,
         "Unauthorized", {{"alice", 302}, {"-", 401}}},
    };
    for (const char *scheme : kSchemes) {
        for (const Case &c : cases) {
            if (c.scheme != nullptr && strcmp(c.scheme, scheme) != 0)
                continue;
            SCOPED_TRACE(std::string(scheme) + " " + c.credentials + c.path);
            ScopedEnv auth("HTTP_AUTH", c.http_auth != nullptr ? std::optional<std::string>(c.http_auth)
                                                               : std::nullopt);
            fetchAuthMethod = nullptr;
            if (c.callback)
                fetchAuthMethod = [](FetchUrl *u) {
                    snprintf(u->user, sizeof u->user, "alice");
                    snprintf(u->password, sizeof u->password, "wonderland");
                    return 0;
                };
            std::string target = url(scheme, c.path);
            target.insert(target.find("://") + 3, c.credentials);
            size_t before = mirror().nginx_log_size();
            Fetched f = fetch(target);
            if (c.error == nullptr) {
                ASSERT_TRUE(f.opened) << f.text;
                EXPECT_EQ(f.body, "hello, world\n");
            } else {
                EXPECT_FALSE(f.opened);
                EXPECT_EQ(f.code, FETCH_E_AUTH);
                EXPECT_EQ(f.text, c.error);
            }
            auto log = log_since(before, c.log.size());
            std::vector<Logged> logged;
            for (const NginxLogEntry &e : log)
                logged.emplace_back(e.user, e.status);
            EXPECT_EQ(logged, c.log) << testing::PrintToString(request_lines(log));
        }
    }
}

TEST_F(Nginx, ChunkedBodiesArriveWhole)
{
    const size_t sizes[] = {1, 8191, (1u << 20) + 5};
    for (const char *scheme : kSchemes) {
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(scheme) + ", " + std::to_string(size) + " bytes");
            const std::string path = "/nginx-test/chunked/" + std::to_string(size) + ".bin";
            const std::string data = random_bytes(size, size + 1);
            put(path, data);
            FetchUrlInfo info;
            Fetched f = fetch(url(scheme, "/chunked" + path), nullptr, &info);
            ASSERT_TRUE(f.opened) << f.text;
            EXPECT_TRUE(f.body == data);
            EXPECT_TRUE(f.clean) << f.text;
            // No length was announced.
            EXPECT_EQ(info.size, -1);
            EXPECT_EQ(f.length, -1);
        }
    }
}

TEST_F(Nginx, StatAsksWithHead)
{
    const std::string data = random_bytes(12345, 7);
    put("/nginx-test/stat/file.bin", data);
    for (const char *scheme : kSchemes) {
        SCOPED_TRACE(scheme);
        size_t before = mirror().nginx_log_size();
        FetchUrlInfo info;
        ASSERT_EQ(fetchStatStr(url(scheme, "/nginx-test/stat/file.bin").c_str(), &info, nullptr), 0)
            << fetchLastErrString;
        EXPECT_EQ(info.size, 12345);
        EXPECT_EQ(info.mtime, kMtime);

        EXPECT_EQ(fetchStatStr(url(scheme, "/nginx-test/stat/missing").c_str(), &info, nullptr), -1);
        EXPECT_EQ(fetchLastErrCode, FETCH_E_UNAVAIL);
        EXPECT_STREQ(fetchLastErrString, "Not Found");

        std::string auth = url(scheme, "/auth/nginx-test/stat/file.bin");
        auth.insert(auth.find("://") + 3, "alice:wonderland@");
        ASSERT_EQ(fetchStatStr(auth.c_str(), &info, nullptr), 0) << fetchLastErrString;
        EXPECT_EQ(info.size, 12345);

        auto log = log_since(before, 3);
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0].request, "HEAD /nginx-test/stat/file.bin HTTP/1.1");
        EXPECT_EQ(log[0].status, 200);
        EXPECT_EQ(log[0].body_bytes, 0);
        EXPECT_EQ(log[1].status, 404);
        EXPECT_EQ(log[2].user, "alice");
    }
}

// nginx numbers its connections; requests that share a number came over one
// TCP connection, which the library took back out of its cache.
TEST_F(Nginx, KeepAliveConnectionsAreReused)
{
    const std::string data = random_bytes(30000, 30000);
    put("/nginx-test/keepalive/file.bin", data);
    const std::string file = "/nginx-test/keepalive/file.bin";
    size_t fds_before = orvtest::count_open_fds();
    fetchCacheSetLimits(8, 4);

    for (const char *scheme : kSchemes) {
        SCOPED_TRACE(scheme);
        size_t before = mirror().nginx_log_size();
        auto get = [&](const std::string &path, const char *flags = "", int64_t offset = 0) {
            UrlPtr u(fetchUrlParse(url(scheme, path).c_str()));
            if (!u)
                return std::string("<does not parse>");
            u->offset = offset;
            return fetch(u.get(), flags).body;
        };
        EXPECT_TRUE(get(file) == data);
        FetchUrlInfo info;
        EXPECT_EQ(fetchStatStr(url(scheme, file).c_str(), &info, nullptr), 0);
        EXPECT_TRUE(get("/chunked" + file) == data);
        EXPECT_TRUE(get(file, "", 29000) == data.substr(29000));
        {
            // An error page drained with "v" leaves the connection usable.
            orvtest::OutputCapture verbose_out(1), verbose_err(2);
            EXPECT_EQ(get("/status/404", "v"), "");
        }
        EXPECT_TRUE(get(file) == data);
        // A redirect reply's connection is closed; the request that follows
        // it opens another, which is kept in turn.
        EXPECT_TRUE(get("/redirect/to" + file) == data);
        EXPECT_TRUE(get(file) == data);

        auto log = log_since(before, 9);
        ASSERT_EQ(log.size(), 9u);
        for (size_t i = 0; i < log.size(); i++) {
            SCOPED_TRACE(log[i].request);
            bool after_redirect = i >= 7;
            EXPECT_EQ(log[i].connection == log[0].connection, !after_redirect);
            EXPECT_EQ(log[i].request_number, static_cast<long>(after_redirect ? i - 6 : i + 1));
        }
        EXPECT_EQ(log[6].status, 302);
        EXPECT_EQ(log[8].connection, log[7].connection);
    }

    // A body left unread must not be taken for the next reply: that
    // connection is closed, and the next request opens another.
    size_t before = mirror().nginx_log_size();
    {
        orvtest::StreamPtr s(fetchGetStr(url("http", file).c_str(), nullptr, nullptr));
        ASSERT_NE(s, nullptr) << fetchLastErrString;
        char piece[100];
        EXPECT_EQ(fetchStreamRead(s.get(), piece, sizeof piece), 100);
    }
    EXPECT_TRUE(fetch(url("http", file)).body == data);
    auto log = log_since(before, 2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].connection, log[0].connection);

    // Without a cache every request has a connection of its own.
    fetchCacheCloseAll();
    fetchCacheSetLimits(0, 0);
    before = mirror().nginx_log_size();
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(fetch(url("https", file)).clean);
    log = log_since(before, 2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].connection, log[0].connection);
    EXPECT_EQ(log[1].request_number, 1);
    EXPECT_EQ(orvtest::count_open_fds(), fds_before) << orvtest::describe_open_fds();
}

// New connections to the same server resume the TLS session of the first
// (nginx logs "r"); another name for the server gets a full handshake, and
// fetchCacheCloseAll forgets the sessions.
TEST_F(Nginx, TlsSessionsAreResumedPerHostName)
{
    put("/nginx-test/sessions/one.txt", "one\n");
    const std::string by_ip =
        "https://127.0.0.1:" + std::to_string(mirror().https_port()) + "/nginx-test/sessions/one.txt";
    auto get = [](const std::string &u) {
        Fetched f = fetch(u);
        EXPECT_TRUE(f.opened) << f.text;
        EXPECT_EQ(f.body, "one\n");
    };
    // The fixture turned the connection cache off: each get connects anew.
    fetchCacheCloseAll();
    size_t before = mirror().nginx_log_size();
    const std::string by_name = url("https", "/nginx-test/sessions/one.txt");
    for (int i = 0; i < 3; i++)
        get(by_name);
    get(by_ip);
    get(by_ip);
    get(by_name);
    fetchCacheCloseAll();
    get(by_name);

    auto log = log_since(before, 7);
    ASSERT_EQ(log.size(), 7u);
    std::string reused;
    for (const NginxLogEntry &e : log) {
        EXPECT_EQ(e.request_number, 1);
        reused += e.session_reused;
    }
    EXPECT_EQ(reused, ".rr.rr.");
}

// The certificate names localhost, 127.0.0.1 and the vendor's host; a name
// it does not carry is refused although the chain is trusted.
TEST_F(Nginx, TlsRefusesAHostNameTheCertificateDoesNotCarry)
{
    const std::string good = url("https", "/hello.txt");
    const std::string other = "https://elsewhere.test:" + std::to_string(mirror().https_port()) + "/hello.txt";
    size_t before = mirror().nginx_log_size();
    std::string child_stderr;
    // Results from the child, which cannot use gtest's assertions.
    enum { kOk = 0, kGoodFailed = 1, kOtherAccepted = 2, kOtherWrongError = 3, kPrinted = 4 };
    int rc = orvtest::run_with_hosts("127.0.0.1 localhost elsewhere.test\n", [&] {
        FetchStream *s = fetchGetStr(good.c_str(), nullptr, nullptr);
        if (s == nullptr)
            return int(kGoodFailed);
        fetchStreamClose(s);
        orvtest::OutputCapture err(2);
        s = fetchGetStr(other.c_str(), nullptr, nullptr);
        std::string text = err.text();
        if (s != nullptr)
            return int(kOtherAccepted);
        if (fetchLastErrCode != FETCH_E_AUTH ||
            strcmp(fetchLastErrString, "elsewhere.test: certificate verify failed: hostname mismatch") != 0)
            return int(kOtherWrongError);
        if (!text.empty())
            return int(kPrinted);
        return int(kOk);
    });
    if (rc == orvtest::HOSTS_UNAVAILABLE)
        GTEST_SKIP() << "no private hosts file (mount namespaces unavailable)";
    EXPECT_EQ(rc, kOk);
    // Only the good request reached nginx.
    auto log = log_since(before, 1);
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(Nginx, TlsRefusesACertificateFromAnotherCa)
{
    orvtest::TempDir dir;
    orvtest::TestCa stranger("another test CA");
    const std::string trust_files[] = {stranger.write_pem(dir.path() + "/other.pem"), dir.path() + "/absent.pem"};
    size_t fds_before = orvtest::count_open_fds();
    size_t before = mirror().nginx_log_size();
    for (const std::string &trust : trust_files) {
        SCOPED_TRACE(trust);
        ScopedEnv env("SSL_CERT_FILE", trust);
        orvtest::OutputCapture err(2);
        Fetched f = fetch(url("https", "/hello.txt"));
        EXPECT_FALSE(f.opened);
        EXPECT_EQ(f.code, FETCH_E_AUTH);
        EXPECT_EQ(f.text, "localhost: certificate verify failed: unable to get local issuer certificate");
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(orvtest::count_open_fds(), fds_before) << orvtest::describe_open_fds();
    // The handshake failed before any request: nginx logged none.  A request
    // with the right CA afterwards is the only line.
    Fetched f = fetch(url("https", "/hello.txt"));
    ASSERT_TRUE(f.opened) << f.text;
    auto log = log_since(before, 1);
    EXPECT_EQ(log.size(), 1u);
}

} // namespace

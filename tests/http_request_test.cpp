// SPDX-License-Identifier: MIT
// The request engine against a scripted loopback server: the exact request
// bytes, the replies it accepts, redirects, 401 retries, restarts,
// conditional requests and keep-alive reuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fetch/error.h"
#include "fetch/result.h"
#include "http/request.h"
#include "orvfetch_version.h"
#include "support/fetched.h"
#include "support/http_env.h"
#include "support/http_text.h"
#include "support/loopback.h"
#include "support/scoped.h"
#include "support/streams.h"

using namespace orvfetch;

using orvtest::Fetched;
using orvtest::LoopbackServer;
using orvtest::Peer;
using orvtest::ScopedEnv;
using orvtest::drain;
using orvtest::fetch;
using orvtest::header_of;
using orvtest::request_line;

namespace {

// Answers every request on the connection with the next reply of the list;
// the connection closes after the last one (or after a reply that says so).
LoopbackServer::Handler replies(std::vector<std::string> list)
{
    auto shared = std::make_shared<std::vector<std::string>>(std::move(list));
    auto next = std::make_shared<size_t>(0);
    return [shared, next](Peer &peer) {
        while (*next < shared->size()) {
            if (peer.read_head().empty())
                return;
            const std::string &reply = (*shared)[(*next)++];
            peer.write(reply);
            // The connection stays as an HTTP/1.1 server would keep it.
            bool keep = reply.find("Connection: keep-alive") != std::string::npos ||
                        (reply.rfind("HTTP/1.1 ", 0) == 0 && reply.find("Connection: close") == std::string::npos);
            if (!keep)
                break;
        }
        peer.close();
    };
}

// Each test starts with a clean environment for the variables the engine reads.
class HttpRequest : public ::testing::Test {
protected:
    orvtest::CleanHttpEnv env_;
    orvtest::ScopedSettings settings_;
};

TEST_F(HttpRequest, GetSendsTheRequestAndReadsTheBody)
{
    LoopbackServer server(replies({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                                   "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nhello"}));
    std::string url = server.url() + "/dir/file.tgz";
    FetchUrlInfo info;
    FetchStream *s = fetchGetStr(url.c_str(), &info, nullptr);
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    EXPECT_EQ(drain(s), "hello");
    fetchStreamClose(s);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.mtime, 784111777);
    EXPECT_EQ(info.atime, 784111777);

    ASSERT_EQ(server.requests().size(), 1u);
    std::string head = server.requests()[0];
    EXPECT_EQ(request_line(head), "GET /dir/file.tgz HTTP/1.1");
    EXPECT_EQ(header_of(head, "Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(header_of(head, "User-Agent"), "orvfetch/" ORVFETCH_VERSION);
    bool present = true;
    header_of(head, "Authorization", &present);
    EXPECT_FALSE(present);
    header_of(head, "Range", &present);
    EXPECT_FALSE(present);
}

TEST_F(HttpRequest, StatusRowsEndTheCallWithTheirError)
{
    struct Case {
        std::string reply;
        int code;
        const char *text;
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnot", FETCH_E_UNAVAIL, "Not Found"},
        {"HTTP/1.1 204 No Content\r\n\r\n", FETCH_E_OK, "No Content"},
        {"HTTP/1.1 418 Teapot\r\n\r\n", FETCH_E_UNKNOWN, "Unknown HTTP error"},
        {"HTTP/1.1 403 No\r\nContent-Length: 0\r\n\r\n", FETCH_E_AUTH, "Forbidden"},
        {"HTTP/1.1 410 Gone\r\n\r\n", FETCH_E_UNAVAIL, "Gone"},
        {"HTTP/1.1 500 Oops\r\n\r\n", FETCH_E_SERVER, "Internal Server Error"},
        {"HTTP/1.1 503 Busy\r\nRetry-After: 5\r\n\r\n", FETCH_E_TEMP, "Service Unavailable"},
        {"HTTP/1.1 504 Late\r\n\r\n", FETCH_E_TIMEOUT, "Gateway Time-out"},
        {"HTTP/1.1 407 Proxy\r\n\r\n", FETCH_E_AUTH, "Proxy Authentication Required"},
        {"HTTP/1.1 302 Found\r\n\r\n", FETCH_E_MOVED, "Moved Temporarily"},
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 5\r\n\r\nhello",
         FETCH_E_PROTO, "Protocol error"},
        {"ICY 200 OK\r\n\r\n", FETCH_E_PROTO, "Protocol error"},
        {"", FETCH_E_PROTO, "Protocol error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        LoopbackServer server(replies({c.reply}));
        EXPECT_EQ(fetchGetStr((server.url() + "/x").c_str(), nullptr, nullptr), nullptr);
        EXPECT_EQ(fetchLastErrCode, c.code);
        EXPECT_STREQ(fetchLastErrString, c.text);
    }
}

TEST_F(HttpRequest, PortWrittenBackAndHostStringCarriesOnlyAnOtherPort)
{
    // Through a proxy nothing connects to the target, so a URL without a
    // port can be checked without touching port 80.
    LoopbackServer proxy(replies({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                                  "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
    ScopedEnv env("HTTP_PROXY", proxy.url());

    FetchUrl *u = fetchUrlParse("http://example.test/a");
    FetchStream *s = fetchGet(u, nullptr, nullptr);
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    fetchStreamClose(s);
    EXPECT_EQ(u->port, 80);
    fetchUrlFree(u);

    s = fetchGetStr("http://example.test:8080/b", nullptr, nullptr);
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    fetchStreamClose(s);

    ASSERT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(request_line(proxy.requests()[0]), "GET http://example.test/a HTTP/1.1");
    EXPECT_EQ(header_of(proxy.requests()[0], "Host"), "example.test");
    EXPECT_EQ(request_line(proxy.requests()[1]), "GET http://example.test:8080/b HTTP/1.1");
    EXPECT_EQ(header_of(proxy.requests()[1], "Host"), "example.test:8080");
}

TEST_F(HttpRequest, ProxyAuthorizationComesFromTheProxyUrlOrTheEnvironment)
{
    LoopbackServer proxy(replies({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
    ScopedEnv env("HTTP_PROXY", "http://pu:pp@127.0.0.1:" + std::to_string(proxy.port()));
    ScopedEnv param("HTTP_PROXY_AUTH", "basic:realm:eu:ep");
    FetchStream *s = fetchGetStr("http://example.test/", nullptr, nullptr);
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    fetchStreamClose(s);
    // "pu:pp" in Base64: the URL's credentials win over HTTP_PROXY_AUTH.
    EXPECT_EQ(header_of(proxy.requests().at(0), "Proxy-Authorization"), "Basic cHU6cHA=");

    LoopbackServer proxy2(replies({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
    ScopedEnv env2("HTTP_PROXY", proxy2.url());
    s = fetchGetStr("http://example.test/", nullptr, nullptr);
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    fetchStreamClose(s);
    EXPECT_EQ(header_of(proxy2.requests().at(0), "Proxy-Authorization"), "Basic ZXU6ZXA=");
}

TEST_F(HttpRequest, DirectFlagAndNoProxyBypassTheProxy)
{
    LoopbackServer origin(replies({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                                   "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
    ScopedEnv env("HTTP_PROXY", "http://127.0.0.1:1");
    std::string url = origin.url() + "/";
    FetchStream *s = fetchGetStr(url.c_str(), nullptr, "d");
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    fetchStreamClose(s);
    ScopedEnv no("NO_PROXY", "*");
    s = fetchGetStr(url.c_str(), nullptr, nullptr);
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    fetchStreamClose(s);
    EXPECT_EQ(origin.accepted(), 2);
}

TEST_F(HttpRequest, KeepAliveConnectionIsReusedThroughTheCache)
{
    std::string ok = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok";
    LoopbackServer server(replies({ok, ok, ok}));
    fetchCacheSetLimits(4, 4);
    std::string url = server.url() + "/k";
    for (int i = 0; i < 3; i++) {
        Fetched f = fetch(url);
        ASSERT_TRUE(f.opened) << f.text;
        EXPECT_EQ(f.body, "ok");
    }
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpRequest, StaleCachedConnectionIsReplacedWithoutCountingAnAttempt)
{
    // The server says keep-alive but closes after each reply.
    LoopbackServer server([](Peer &peer) {
        peer.read_head();
        peer.write("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok");
        peer.close();
    });
    fetchCacheSetLimits(4, 4);
    std::string url = server.url() + "/k";
    for (int i = 0; i < 2; i++) {
        Fetched f = fetch(url, "A");
        ASSERT_TRUE(f.opened) << f.text;
        EXPECT_EQ(f.body, "ok");
        ASSERT_TRUE(server.wait_handled(i + 1));
    }
    EXPECT_EQ(server.accepted(), 2);
}

TEST_F(HttpRequest, UnreadBodyIsNotHandedToTheCache)
{
    // A body that holds an HTTP reply must never be read as the next answer.
    std::string trap = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n";
    std::string first = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: " +
                        std::to_string(trap.size()) + "\r\n\r\n" + trap;
    LoopbackServer server(replies({first, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal"}));
    fetchCacheSetLimits(4, 4);
    std::string url = server.url() + "/";
    FetchStream *s = fetchGetStr(url.c_str(), nullptr, nullptr);
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    fetchStreamClose(s);
    s = fetchGetStr(url.c_str(), nullptr, nullptr);
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    EXPECT_EQ(drain(s), "real");
    fetchStreamClose(s);
    EXPECT_EQ(server.accepted(), 2);
}

TEST_F(HttpRequest, ChunkedWithContentLengthFollowsTheChunksAndIsNotReused)
{
    std::string reply = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    LoopbackServer server(replies({reply, reply}));
    fetchCacheSetLimits(4, 4);
    std::string url = server.url() + "/";
    FetchUrl *u = fetchUrlParse(url.c_str());
    FetchStream *s = fetchGet(u, nullptr, nullptr);
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    EXPECT_EQ(drain(s), "hello");
    EXPECT_EQ(u->length, -1);
    fetchStreamClose(s);
    fetchUrlFree(u);
    s = fetchGetStr(url.c_str(), nullptr, nullptr);
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    fetchStreamClose(s);
    EXPECT_EQ(server.accepted(), 2);
}

TEST_F(HttpRequest, RedirectsAreFollowedUpToTheLimit)
{
    LoopbackServer server([](Peer &peer) {
        std::string head = peer.read_head();
        std::string line = request_line(head);
        if (line.find("/final") != std::string::npos)
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
        else
            peer.write("HTTP/1.1 307 Moved\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n");
        peer.close();
    });
    std::string url = "http://u:p@127.0.0.1:" + std::to_string(server.port()) + "/start";
    Fetched f = fetch(url);
    ASSERT_TRUE(f.opened) << f.text;
    EXPECT_EQ(f.body, "done");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(request_line(server.requests()[1]), "GET /final HTTP/1.1");
    // A relative target keeps the credentials ("u:p").
    EXPECT_EQ(header_of(server.requests()[1], "Authorization"), "Basic dTpw");

    // With "A" the redirect is reported, not followed.
    EXPECT_EQ(fetchGetStr(url.c_str(), nullptr, "A"), nullptr);
    EXPECT_STREQ(fetchLastErrString, "Temporary Redirect");
}

TEST_F(HttpRequest, FiveRedirectsEndWithTheFifthStatus)
{
    LoopbackServer server([](Peer &peer) {
        peer.read_head();
        peer.write("HTTP/1.1 302 Found\r\nLocation: /again\r\n\r\n");
        peer.close();
    });
    EXPECT_EQ(fetchGetStr((server.url() + "/").c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_MOVED);
    EXPECT_STREQ(fetchLastErrString, "Moved Temporarily");
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(HttpRequest, RedirectToAnotherServerCarriesNoCredentials)
{
    LoopbackServer target(replies({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
    // "localhost" names another server than "127.0.0.1", though it is the same socket.
    std::string location = "http://localhost:" + std::to_string(target.port()) + "/there";
    LoopbackServer origin(replies({"HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n\r\n"}));
    std::string url = "http://u:p@127.0.0.1:" + std::to_string(origin.port()) + "/";
    FetchStream *s = fetchGetStr(url.c_str(), nullptr, nullptr);
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    fetchStreamClose(s);
    bool present = true;
    header_of(target.requests().at(0), "Authorization", &present);
    EXPECT_FALSE(present);
    EXPECT_EQ(header_of(target.requests().at(0), "Host"), "localhost:" + std::to_string(target.port()));
}

TEST_F(HttpRequest, EnvironmentCredentialsStayWithTheCallersServer)
{
    ScopedEnv auth("HTTP_AUTH", "basic:realm:eve:secret");
    LoopbackServer target([](Peer &peer) {
        peer.read_head();
        peer.write("HTTP/1.1 401 Unauthorized\r\n\r\n");
        peer.close();
    });
    std::string location = "http://localhost:" + std::to_string(target.port()) + "/";
    LoopbackServer origin(replies({"HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n\r\n"}));
    EXPECT_EQ(fetchGetStr((origin.url() + "/").c_str(), nullptr, nullptr), nullptr);
    EXPECT_STREQ(fetchLastErrString, "Unauthorized");
    for (const std::string &head : target.requests())
        EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
}

TEST_F(HttpRequest, UnauthorizedIsRetriedOnceWithCredentials)
{
    auto handler = [](Peer &peer) {
        std::string head = peer.read_head();
        if (header_of(head, "Authorization") == "Basic ZXZlOnNlY3JldA==") // eve:secret
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nin");
        else
            peer.write("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n");
        peer.close();
    };
    {
        // HTTP_AUTH is consulted only after the 401.
        ScopedEnv auth("HTTP_AUTH", "Basic:realm:eve:secret");
        LoopbackServer server(handler);
        Fetched f = fetch(server.url() + "/");
        ASSERT_TRUE(f.opened) << f.text;
        EXPECT_EQ(f.body, "in");
        ASSERT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(server.requests()[0].find("Authorization"), std::string::npos);
    }
    {
        // Wrong URL credentials: sent twice, then the call ends with 401.
        LoopbackServer server(handler);
        std::string url = "http://eve:wrong@127.0.0.1:" + std::to_string(server.port()) + "/";
        EXPECT_EQ(fetchGetStr(url.c_str(), nullptr, nullptr), nullptr);
        EXPECT_EQ(fetchLastErrCode, FETCH_E_AUTH);
        EXPECT_EQ(server.requests().size(), 2u);
    }
    {
        // The callback fills the URL after the 401.
        fetchAuthMethod = [](FetchUrl *u) {
            strcpy(u->user, "eve");
            strcpy(u->password, "secret");
            return 0;
        };
        LoopbackServer server(handler);
        FetchStream *s = fetchGetStr((server.url() + "/").c_str(), nullptr, nullptr);
        ASSERT_NE(s, nullptr) << fetchLastErrString;
        fetchStreamClose(s);
    }
    {
        // No source of credentials: no second connection, no second request.
        fetchAuthMethod = nullptr;
        LoopbackServer server(handler);
        EXPECT_EQ(fetchGetStr((server.url() + "/").c_str(), nullptr, nullptr), nullptr);
        EXPECT_STREQ(fetchLastErrString, "Unauthorized");
        EXPECT_TRUE(server.wait_handled(1));
        EXPECT_EQ(server.accepted(), 1);
    }
}

TEST_F(HttpRequest, RedirectIntoLocalFilesIsRefused)
{
    LoopbackServer server(replies({"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n"}));
    EXPECT_EQ(fetchGetStr((server.url() + "/").c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_URL);
    EXPECT_STREQ(fetchLastErrString, "Invalid URL scheme");
}

// "//host/path" names another server on the same scheme, not a path on
// this one.
TEST_F(HttpRequest, SchemeRelativeLocationIsAnotherServer)
{
    LoopbackServer other(replies({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother"}));
    LoopbackServer first(replies({"HTTP/1.1 302 Found\r\nLocation: //127.0.0.1:" + std::to_string(other.port()) +
                                  "/x\r\nContent-Length: 0\r\n\r\n"}));
    std::string url = "http://u:p@127.0.0.1:" + std::to_string(first.port()) + "/";
    Fetched f = fetch(url);
    ASSERT_TRUE(f.opened) << f.text;
    EXPECT_EQ(f.body, "other");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(request_line(other.requests()[0]), "GET /x HTTP/1.1");
    // Another server: the credentials stay behind.
    EXPECT_EQ(other.requests()[0].find("Authorization"), std::string::npos);
}

// A Location relative to the URL asked for is resolved against it: the
// next request goes to the same server, with the same credentials.
TEST_F(HttpRequest, RelativeLocationsAreResolvedAgainstTheRequest)
{
    struct Case {
        const char *location;
        const char *next; // the request line's target of the second request
    } cases[] = {
        {"data/next.txt?x=1", "/dir/data/next.txt?x=1"},
        {"./next.txt", "/dir/next.txt"},
        {"../up/./next.txt#part", "/up/next.txt"},
        {"../../../../next.txt", "/next.txt"},
        {"?x=2", "/dir/start?x=2"},
        {"/abs/../next.txt", "/next.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        LoopbackServer server([&](Peer &peer) {
            std::string head = peer.read_head();
            if (request_line(head) == "GET /dir/start HTTP/1.1")
                peer.write(std::string("HTTP/1.1 301 Moved\r\nLocation: ") + c.location +
                           "\r\nContent-Length: 0\r\n\r\n");
            else
                peer.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
            peer.close();
        });
        std::string url = "http://u:p@127.0.0.1:" + std::to_string(server.port()) + "/dir/start";
        Fetched f = fetch(url);
        ASSERT_TRUE(f.opened) << f.text;
        EXPECT_EQ(f.body, "next");
        ASSERT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(request_line(server.requests()[1]), std::string("GET ") + c.next + " HTTP/1.1");
        EXPECT_EQ(header_of(server.requests()[1], "Host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(header_of(server.requests()[1], "Authorization"), "Basic dTpw");
    }
}

TEST_F(HttpRequest, LineBreakingBytesNeverReachTheWire)
{
    // White space in a relative Location is quoted on the way out; a bare
    // CR in a header line makes the whole reply a protocol error.
    for (std::string location : {"/next X-Injected:\t1", "/next\rX-Injected: 1"}) {
        bool bare_cr = location.find('\r') != std::string::npos;
        LoopbackServer server([&](Peer &peer) {
            std::string head = peer.read_head();
            if (request_line(head).find("/next") == std::string::npos)
                peer.write("HTTP/1.1 302 Found\r\nLocation: " + location + " \r\n\r\n");
            else
                peer.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            peer.close();
        });
        FetchStream *s = fetchGetStr((server.url() + "/").c_str(), nullptr, nullptr);
        if (bare_cr) {
            EXPECT_EQ(s, nullptr);
            EXPECT_STREQ(fetchLastErrString, "Protocol error");
            EXPECT_EQ(server.requests().size(), 1u);
            continue;
        }
        ASSERT_NE(s, nullptr) << fetchLastErrString;
        fetchStreamClose(s);
        ASSERT_EQ(server.requests().size(), 2u);
        std::string second = server.requests()[1];
        EXPECT_EQ(request_line(second), "GET /next%20X-Injected:%091 HTTP/1.1");
        EXPECT_EQ(second.find("\r\nX-Injected"), std::string::npos);
    }
    FetchStream *s = nullptr;

    // A made record: a space in the document is quoted, a host with a line
    // break is refused by fetchUrlMake, and when written by hand, by the get
    // before anything is sent.
    LoopbackServer plain(replies({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
    FetchUrl *u = fetchUrlMake("http", "127.0.0.1", plain.port(), "/a b", nullptr, nullptr);
    s = fetchGet(u, nullptr, nullptr);
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    fetchStreamClose(s);
    fetchUrlFree(u);
    EXPECT_EQ(request_line(plain.requests().at(0)), "GET /a%20b HTTP/1.1");

    EXPECT_EQ(fetchUrlMake("http", "127.0.0.1\r\nX: y", plain.port(), "/", nullptr, nullptr), nullptr);
    EXPECT_STREQ(fetchLastErrString, "Malformed URL");
    u = fetchUrlMake("http", "127.0.0.1", plain.port(), "/", nullptr, nullptr);
    ASSERT_NE(u, nullptr);
    strcpy(u->host, "127.0.0.1\r\nX: y");
    EXPECT_EQ(fetchGet(u, nullptr, nullptr), nullptr);
    EXPECT_STREQ(fetchLastErrString, "Malformed URL");
    fetchUrlFree(u);
    EXPECT_EQ(plain.requests().size(), 1u);
}

TEST_F(HttpRequest, RestartAtAnOffset)
{
    struct Case {
        const char *name;
        int64_t offset;
        std::string reply;
        int error; // 0: a stream is expected
        int64_t out_offset, out_length, size;
        std::string body;
    } cases[] = {
        {"partial reply", 1000,
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1000-1004/1005\r\nContent-Length: 5\r\n\r\nabcde",
         0, 1000, 5, 1005, "abcde"},
        {"range ignored", 1000, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz", 0, 0, 3, 3, "xyz"},
        {"range starts late", 1000,
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1500-1504/1505\r\nContent-Length: 5\r\n\r\nabcde",
         FETCH_E_PROTO, 0, 0, 0, ""},
        {"range stops short of the end", 1000,
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1000-1004/2000\r\nContent-Length: 5\r\n\r\nabcde",
         FETCH_E_PROTO, 0, 0, 0, ""},
        {"already complete", 5000,
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */5000\r\nContent-Length: 0\r\n\r\n",
         0, 5000, 0, 5000, ""},
        // The refusal's own page is no part of the object.
        {"already complete, with an error page", 5000,
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */5000\r\nContent-Length: 9\r\n\r\nno range!",
         0, 5000, 0, 5000, ""},
        {"416 elsewhere", 100,
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */5000\r\n\r\n", FETCH_E_UNAVAIL, 0, 0,
         0, ""},
        {"416 naming a range, not the size alone", 5000,
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes 0-4999/5000\r\nContent-Length: 0\r\n\r\n",
         FETCH_E_UNAVAIL, 0, 0, 0, ""},
        {"416 without Content-Range", 5000,
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", FETCH_E_UNAVAIL, 0, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(replies({c.reply}));
        FetchUrl *u = fetchUrlParse((server.url() + "/f").c_str());
        u->offset = c.offset;
        FetchUrlInfo info;
        FetchStream *s = fetchGet(u, &info, nullptr);
        EXPECT_EQ(header_of(server.requests().at(0), "Range"),
                  "bytes=" + std::to_string(c.offset) + "-");
        if (c.error == 0) {
            ASSERT_NE(s, nullptr) << fetchLastErrString;
            EXPECT_EQ(drain(s), c.body);
            fetchStreamClose(s);
            EXPECT_EQ(u->offset, c.out_offset);
            EXPECT_EQ(u->length, c.out_length);
            EXPECT_EQ(info.size, c.size);
        } else {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(fetchLastErrCode, c.error);
        }
        fetchUrlFree(u);
    }
}

// nginx's page for a 416, as it sends it with "Content-Length: 190".
const std::string kNginx416Page = "<html>\r\n<head><title>416 Requested Range Not Satisfiable</title></head>\r\n"
                                  "<body>\r\n<center><h1>416 Requested Range Not Satisfiable</h1></center>\r\n"
                                  "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";

// A restart at the very end that the server refuses with "bytes */N" is a
// complete object whatever page the refusal carries and however that page
// is framed: the get yields nothing to read.  A short framed page is read
// and dropped so that the connection serves the next request; a page that
// ends at the close costs the connection.
TEST_F(HttpRequest, RangeRefusedAtTheEndIsComplete)
{
    ASSERT_EQ(kNginx416Page.size(), 190u);
    const std::string head = "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Type: text/html\r\n"
                             "Content-Range: bytes */4096\r\n";
    std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < kNginx416Page.size(); at += 64) {
        std::string piece = kNginx416Page.substr(at, 64);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct Case {
        const char *name;
        std::string reply;
        int connections; // for the refusal and the next request
    } cases[] = {
        {"length-delimited", head + "Content-Length: 190\r\n\r\n" + kNginx416Page, 1},
        {"chunked", chunked, 1},
        {"ended by the close", head + "\r\n" + kNginx416Page, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fetchCacheSetLimits(4, 4);
        LoopbackServer server(replies({c.reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
        FetchUrl *u = fetchUrlParse((server.url() + "/f").c_str());
        u->offset = 4096;
        FetchUrlInfo info;
        Fetched f = fetch(u, nullptr, &info);
        EXPECT_TRUE(f.opened) << f.text;
        EXPECT_TRUE(f.clean) << f.text;
        EXPECT_EQ(f.body, "");
        EXPECT_EQ(u->offset, 4096);
        EXPECT_EQ(u->length, 0);
        EXPECT_EQ(info.size, 4096);
        fetchUrlFree(u);

        Fetched next = fetch(server.url() + "/next");
        EXPECT_EQ(next.body, "ok") << next.text;
        EXPECT_EQ(server.accepted(), c.connections);
        fetchCacheSetLimits(0, 0);
    }
}

TEST_F(HttpRequest, ConditionalGet)
{
    LoopbackServer server(replies({"HTTP/1.1 304 Not Modified\r\n"
                                   "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"}));
    FetchUrl *u = fetchUrlParse((server.url() + "/c").c_str());
    u->last_modified = 784111777;
    FetchUrlInfo info;
    EXPECT_EQ(fetchGet(u, &info, "i"), nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNCHANGED);
    EXPECT_STREQ(fetchLastErrString, "Not Modified");
    EXPECT_EQ(info.mtime, 784111777);
    EXPECT_EQ(header_of(server.requests().at(0), "If-Modified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");
    fetchUrlFree(u);

    // Without "i", or with no reference time, no header goes out.
    LoopbackServer plain(replies({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
    u = fetchUrlParse((plain.url() + "/c").c_str());
    FetchStream *s = fetchGet(u, nullptr, "i");
    ASSERT_NE(s, nullptr);
    fetchStreamClose(s);
    fetchUrlFree(u);
    EXPECT_EQ(plain.requests().at(0).find("If-Modified-Since"), std::string::npos);
}

TEST_F(HttpRequest, NotModifiedKeepsTheConnectionForTheNextRequest)
{
    // A 304 never has a body, so a missing Content-Length must not cost the
    // connection.
    LoopbackServer server(replies({"HTTP/1.1 304 Not Modified\r\nConnection: keep-alive\r\n\r\n",
                                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
    fetchCacheSetLimits(4, 4);
    FetchUrl *u = fetchUrlParse((server.url() + "/c").c_str());
    u->last_modified = 784111777;
    EXPECT_EQ(fetchGet(u, nullptr, "i"), nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNCHANGED);
    fetchUrlFree(u);
    Fetched f = fetch(server.url() + "/c");
    ASSERT_TRUE(f.opened) << f.text;
    EXPECT_EQ(f.body, "ok");
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(HttpRequest, RefererAndUserAgentFromTheEnvironment)
{
    LoopbackServer server(replies({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
    ScopedEnv referer("HTTP_REFERER", "AUTO");
    ScopedEnv agent("HTTP_USER_AGENT", "tester/1");
    std::string url = server.url() + "/r";
    FetchStream *s = fetchGetStr(url.c_str(), nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    fetchStreamClose(s);
    EXPECT_EQ(header_of(server.requests().at(0), "Referer"), url);
    EXPECT_EQ(header_of(server.requests().at(0), "User-Agent"), "tester/1");
}

TEST_F(HttpRequest, StatUsesHeadAndKeepsTheConnectionUsable)
{
    LoopbackServer server(replies({"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 12345\r\n"
                                   "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
                                   "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n",
                                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
    fetchCacheSetLimits(4, 4);
    std::string url = server.url() + "/s";
    FetchUrlInfo info;
    ASSERT_EQ(fetchStatStr(url.c_str(), &info, nullptr), 0) << fetchLastErrString;
    EXPECT_EQ(info.size, 12345);
    EXPECT_EQ(info.mtime, 784111777);
    EXPECT_EQ(request_line(server.requests().at(0)), "HEAD /s HTTP/1.1");
    ASSERT_EQ(fetchStatStr(url.c_str(), &info, nullptr), 0) << fetchLastErrString;
    EXPECT_EQ(info.size, -1);
    Fetched f = fetch(url);
    ASSERT_TRUE(f.opened) << f.text;
    EXPECT_EQ(f.body, "ok");
    EXPECT_EQ(server.accepted(), 1);
}

// A short error body is read and dropped, so that the connection serves the
// next request; diagnostics change nothing about that.  A long one closes
// the connection instead of being read for ever.
TEST_F(HttpRequest, ErrorBodiesAreDrainedWhenShort)
{
    struct Case {
        const char *flags;
        std::string error_reply;
        int connections;
    } cases[] = {
        {"v", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!", 1},
        {"", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!", 1},
        {"", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n", 1},
        {"", "HTTP/1.1 404 Not Found\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'x'), 2},
        {"", "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 9\r\n\r\nnot here!", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error_reply.substr(0, 60) + " flags " + c.flags);
        LoopbackServer server(replies({c.error_reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
        fetchCacheSetLimits(4, 4);
        std::string url = server.url() + "/v";
        orvtest::OutputCapture err(2);
        EXPECT_EQ(fetchGetStr(url.c_str(), nullptr, c.flags), nullptr);
        EXPECT_STREQ(fetchLastErrString, "Not Found");
        Fetched f = fetch(url);
        ASSERT_TRUE(f.opened) << f.text;
        EXPECT_EQ(f.body, "ok");
        EXPECT_TRUE(server.wait_accepted(c.connections));
        EXPECT_EQ(server.accepted(), c.connections);
        fetchCacheCloseAll();
    }
}

TEST_F(HttpRequest, ConnectTunnelRefusals)
{
    struct Case {
        std::string reply;
        int code;
        const char *text;
    } cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", FETCH_E_AUTH,
         "Proxy Authentication Required"},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", FETCH_E_SERVER, "Bad Gateway"},
        {"garbage\r\n\r\n", FETCH_E_PROTO, "Protocol error"},
        {"HTTP/1.1 200 Connection established\r\nX-Bad: a\x01b\r\n\r\n", FETCH_E_PROTO, "Protocol error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        LoopbackServer proxy(replies({c.reply}));
        ScopedEnv env("HTTP_PROXY", proxy.url());
        EXPECT_EQ(fetchGetStr("https://example.test/x", nullptr, nullptr), nullptr);
        EXPECT_EQ(fetchLastErrCode, c.code);
        EXPECT_STREQ(fetchLastErrString, c.text);
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0], "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n");
    }
}

TEST_F(HttpRequest, PutIsNotProvided)
{
    Status::from_table(url_errors, 1).publish();
    orvtest::OutputCapture err(2);
    FetchUrl *u = fetchUrlParse("http://127.0.0.1:1/x");
    EXPECT_EQ(fetchPut(u, nullptr), nullptr);
    fetchUrlFree(u);
    EXPECT_EQ(err.text(), "fetchPutHTTP(): not implemented\n");
    EXPECT_STREQ(fetchLastErrString, "Malformed URL");
}

// User and password of a URL and of the proxy URL are sent percent-decoded:
// "%3A" and "%40" are the only way to put ":" and "@" into them.
TEST_F(HttpRequest, PercentQuotedCredentialsAreSentDecoded)
{
    LoopbackServer proxy(replies({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
    ScopedEnv env("HTTP_PROXY", "http://p%3Au:p%40p@127.0.0.1:" + std::to_string(proxy.port()));
    FetchStream *s = fetchGetStr("http://u%40x:a%3Ab%25@example.test/", nullptr, nullptr);
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    fetchStreamClose(s);
    // "p:u:p@p" and "u@x:a:b%" in Base64.
    EXPECT_EQ(header_of(proxy.requests().at(0), "Proxy-Authorization"), "Basic cDp1OnBAcA==");
    EXPECT_EQ(header_of(proxy.requests().at(0), "Authorization"), "Basic dUB4OmE6YiU=");

    // What the callback fills in is plain text and goes out as it is.
    fetchAuthMethod = [](FetchUrl *u) {
        strcpy(u->user, "a%41");
        strcpy(u->password, "b%3A");
        return 0;
    };
    LoopbackServer server(replies({"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                   "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
    ScopedEnv direct("NO_PROXY", "*");
    s = fetchGetStr((server.url() + "/").c_str(), nullptr, nullptr);
    fetchAuthMethod = nullptr;
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    fetchStreamClose(s);
    // "a%41:b%3A" in Base64.
    EXPECT_EQ(header_of(server.requests().at(1), "Authorization"), "Basic YSU0MTpiJTNB");
}

} // namespace

namespace {

// The per-scheme functions reset the info record as the generic entry
// points do (size -1, times 0), so that a failed call called directly never
// leaves the caller's old values in place.
TEST_F(HttpRequest, SchemeFunctionsResetTheInfoRecord)
{
    LoopbackServer server(replies({"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                                   "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}));
    std::string missing = server.url() + "/missing";
    std::string no_file = "file:///nonexistent/object";
    struct Case {
        const char *what;
        const std::string *url;
        bool stat;
    } cases[] = {
        {"fetchGetHTTP", &missing, false},
        {"fetchStatHTTP", &missing, true},
        {"fetchGetFile", &no_file, false},
        {"fetchStatFile", &no_file, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FetchUrl *u = fetchUrlParse(c.url->c_str());
        ASSERT_NE(u, nullptr);
        FetchUrlInfo info{1234, 5678, 9012};
        bool http = strcmp(u->scheme, "http") == 0;
        bool failed;
        if (c.stat) {
            failed = (http ? fetchStatHTTP(u, &info, nullptr) : fetchStatFile(u, &info, nullptr)) == -1;
        } else {
            FetchStream *s = http ? fetchGetHTTP(u, &info, nullptr) : fetchGetFile(u, &info, nullptr);
            failed = s == nullptr;
            if (s != nullptr)
                fetchStreamClose(s);
        }
        fetchUrlFree(u);
        EXPECT_TRUE(failed);
        EXPECT_EQ(info.size, -1);
        EXPECT_EQ(info.mtime, 0);
        EXPECT_EQ(info.atime, 0);
    }
}

} // namespace

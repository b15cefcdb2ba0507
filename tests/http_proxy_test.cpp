// SPDX-License-Identifier: MIT
// Choosing a proxy from the environment and the exclusion list, for each
// URL of a redirect chain; what reaches a proxy (hosts, credentials).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "fetch/fetch.h"
#include "http/proxy_env.h"
#include "support/fetched.h"
#include "support/http_env.h"
#include "support/http_text.h"
#include "support/loopback.h"
#include "support/scoped.h"

using namespace orvfetch;

using orvtest::fetch;
using orvtest::Fetched;
using orvtest::header_of;
using orvtest::LoopbackServer;
using orvtest::Peer;
using orvtest::request_line;
using orvtest::ScopedEnv;

namespace {

using Env = std::optional<std::string>;

// An entry matches the host itself and the hosts below it, label by label;
// addresses match exactly or by block.
TEST(NoProxy, WholeNamesAndAddressBlocks)
{
    struct Case {
        Env upper, lower;
        const char *host;
        int excluded;
    } cases[] = {
        {std::nullopt, std::nullopt, "example.net", 0},
        {"*", std::nullopt, "anything.test", 1},
        {"a.test, *", std::nullopt, "b.test", 1},
        {".example.net", std::nullopt, "files.example.net", 1},
        {".example.net", std::nullopt, "example.net", 1},
        {"example.net", std::nullopt, "files.example.net", 1},
        {"example.net", std::nullopt, "myexample.net", 0},
        {"example.net", std::nullopt, "example.net", 1},
        {"EXAMPLE.net", std::nullopt, "Files.Example.NET", 1},
        {"host", std::nullopt, "localhost", 0},
        {"host", std::nullopt, "ghost", 0},
        {"localhost,127.0.0.1", std::nullopt, "localhost", 1},
        {"localhost,127.0.0.1", std::nullopt, "127.0.0.1", 1},
        {"localhost,127.0.0.1", std::nullopt, "127.0.0.10", 0},
        {"127.0.0.1", std::nullopt, "127.0.0.1.example", 0},
        {"10.0.0.0/8", std::nullopt, "10.200.3.4", 1},
        {"10.0.0.0/8", std::nullopt, "11.0.0.1", 0},
        {"192.168.1.128/25", std::nullopt, "192.168.1.200", 1},
        {"192.168.1.128/25", std::nullopt, "192.168.1.100", 0},
        {"10.0.0.0/8", std::nullopt, "10.example.net", 0},
        {"::1", std::nullopt, "::1", 1},
        {"[::1]", std::nullopt, "::1", 1},
        {"::1", std::nullopt, "0:0:0:0:0:0:0:1", 1},
        {"fd00::/8", std::nullopt, "fd12:3456::1", 1},
        {"fd00::/8", std::nullopt, "fe80::1", 0},
        {"fd00::/8", std::nullopt, "10.0.0.1", 0},
        {"10.0.0.0/33", std::nullopt, "10.0.0.1", 0},
        {" ,, a.test\t b.test ,", std::nullopt, "x.B.TEST", 1},
        {"", "example.net", "files.example.net", 0},    // an empty NO_PROXY hides no_proxy
        {std::nullopt, "example.net", "files.example.net", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " NO_PROXY=" + c.upper.value_or("(unset)") +
                     " no_proxy=" + c.lower.value_or("(unset)"));
        ScopedEnv upper("NO_PROXY", c.upper), lower("no_proxy", c.lower);
        EXPECT_EQ(fetch_noproxy_match(c.host), c.excluded);
    }
}

TEST(ProxyFromEnv, ValueRules)
{
    struct Case {
        Env upper, lower, cgi;
        const char *flags;
        const char *host; // NULL: no proxy expected
        int port;
        const char *user;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr, 0, ""},
        {"http://proxy.test", std::nullopt, std::nullopt, nullptr, "proxy.test", 3128, ""},
        {"http://u:p@proxy.test:8080/ignored", std::nullopt, std::nullopt, nullptr, "proxy.test", 8080, "u"},
        {"", "http://lower.test", std::nullopt, nullptr, nullptr, 0, ""},     // empty hides http_proxy
        {std::nullopt, "http://lower.test", std::nullopt, nullptr, "lower.test", 3128, ""},
        {"https://proxy.test", std::nullopt, std::nullopt, nullptr, nullptr, 0, ""},
        {"proxy.test:8080", std::nullopt, std::nullopt, nullptr, nullptr, 0, ""},
        {"http://proxy.test", std::nullopt, std::nullopt, "d", nullptr, 0, ""},
        // In a CGI program HTTP_PROXY is the client's "Proxy:" header.
        {"http://evil.test", std::nullopt, "GET", nullptr, nullptr, 0, ""},
        {"http://evil.test", "http://lower.test", "GET", nullptr, "lower.test", 3128, ""},
    };
    ScopedEnv no_upper("NO_PROXY", std::nullopt), no_lower("no_proxy", std::nullopt);
    FetchUrl *url = fetchUrlParse("http://origin.test/");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.upper.value_or("(unset)") + " / " + c.lower.value_or("(unset)"));
        ScopedEnv upper("HTTP_PROXY", c.upper), lower("http_proxy", c.lower),
            cgi("REQUEST_METHOD", c.cgi);
        FetchUrlPtr proxy = http_proxy_from_env(url, c.flags).take();
        if (c.host == nullptr) {
            EXPECT_EQ(proxy, nullptr);
        } else {
            ASSERT_NE(proxy, nullptr);
            EXPECT_STREQ(proxy->host, c.host);
            EXPECT_EQ(proxy->port, c.port);
            EXPECT_STREQ(proxy->user, c.user);
        }
    }
    fetchUrlFree(url);
}

// Hosts and entries are compared as the addresses and names they stand
// for: a trailing dot, a numeric IPv4 form or an IPv4-mapped IPv6 address
// is no way around an entry.
TEST(NoProxy, CanonicalSpellings)
{
    struct Case {
        const char *list;
        const char *host;
        bool excluded;
    } cases[] = {
        {"localhost,127.0.0.0/8", "localhost.", true},
        {"localhost.", "localhost", true},
        {".example.net.", "files.example.net.", true},
        {"example.net", "example.net.evil.test", false},
        {"localhost", "localhost..", false},
        {".", "anything.test", false},
        {"localhost,127.0.0.0/8", "::ffff:127.0.0.1", true},
        {"127.0.0.1", "::ffff:7f00:1", true},
        {"127.0.0.1", "::FFFF:127.0.0.1", true},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"[::ffff:127.0.0.1]", "127.0.0.1", true},
        {"::ffff:10.0.0.0/104", "10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "11.1.2.3", false},
        {"fd00::/8", "::ffff:253.0.0.1", false},
        {"::/0", "127.0.0.1", false},
        {"::1", "::ffff:0.0.0.1", false},
        {"localhost,127.0.0.0/8", "0x7f.1", true},
        {"127.0.0.0/8", "2130706433", true},
        {"127.0.0.0/8", "0177.0.0.1", true},
        {"127.0.0.0/8", "127.1.", true},
        {"127.0.0.1", "127.1", true},
        {"0x7f.1", "127.0.0.1", true},
        {"2130706433", "127.0.0.1", true},
        // A block needs a literal address: "10/8" is no shorthand.
        {"10/8", "10.0.0.1", false},
        {"127.0.0.0/8", "08.1.1.1", false},
        // A numeric entry is an address, never the last labels of a name.
        {"0.0.1", "127.0.0.1", false},
        {"1", "0.0.0.1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " NO_PROXY=" + c.list);
        EXPECT_EQ(http_noproxy_list_matches(c.list, c.host), c.excluded);
    }
}

// Each test starts with a clean environment for the variables the engine reads.
class ProxyRoute : public ::testing::Test {
protected:
    orvtest::CleanHttpEnv env_;
    orvtest::ScopedSettings settings_;
};

// A server that answers "/start" with a redirect to "http://localhost:<port
// of next>/next" and anything else with 200 and its own name; one request a
// connection.
LoopbackServer::Handler redirecting(const std::string &name, const std::atomic<int> *next)
{
    return [name, next](Peer &peer) {
        std::string head = peer.read_head();
        if (head.empty())
            return;
        if (request_line(head).find("/start ") != std::string::npos)
            peer.write("HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(next->load()) +
                       "/next\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        else
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) +
                       "\r\nConnection: close\r\n\r\n" + name);
        peer.close();
    };
}

// The proxy is chosen again for every URL of a redirect chain: a direct URL
// that redirects to a host the environment proxies goes through the proxy,
// and a proxied one that redirects to an excluded host goes direct.
TEST_F(ProxyRoute, EachRedirectTargetChoosesItsOwnRoute)
{
    struct Case {
        const char *label;
        std::optional<std::string> no_proxy;
        const char *flags;
        const char *body;
        bool start_proxied, next_proxied;
    } cases[] = {
        {"direct, then proxied", "127.0.0.1", nullptr, "proxy", false, true},
        {"proxied, then excluded", "localhost", nullptr, "origin", true, false},
        {"both proxied", std::nullopt, nullptr, "proxy", true, true},
        {"flag d: both direct", std::nullopt, "d", "origin", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::atomic<int> origin_port{0};
        LoopbackServer origin(redirecting("origin", &origin_port));
        LoopbackServer proxy(redirecting("proxy", &origin_port));
        origin_port = origin.port();
        ScopedEnv env("HTTP_PROXY", proxy.url());
        ScopedEnv no_proxy("NO_PROXY", c.no_proxy);

        const std::string start = "http://127.0.0.1:" + std::to_string(origin.port()) + "/start";
        const std::string next = "http://localhost:" + std::to_string(origin.port()) + "/next";
        Fetched f = fetch(start, c.flags);
        ASSERT_TRUE(f.opened) << f.text;
        EXPECT_EQ(f.body, c.body);

        std::vector<std::string> want_origin, want_proxy;
        (c.start_proxied ? want_proxy : want_origin).push_back(c.start_proxied ? "GET " + start + " HTTP/1.1"
                                                                               : "GET /start HTTP/1.1");
        (c.next_proxied ? want_proxy : want_origin).push_back(c.next_proxied ? "GET " + next + " HTTP/1.1"
                                                                             : "GET /next HTTP/1.1");
        std::vector<std::string> got_origin, got_proxy;
        for (const std::string &head : origin.requests())
            got_origin.push_back(request_line(head));
        for (const std::string &head : proxy.requests())
            got_proxy.push_back(request_line(head));
        EXPECT_EQ(got_origin, want_origin);
        EXPECT_EQ(got_proxy, want_proxy);
    }
}

// With NO_PROXY=localhost,127.0.0.0/8 these spellings of the loopback host
// go direct, never to the proxy.
TEST_F(ProxyRoute, ExcludedHostsInOtherSpellingsGoDirect)
{
    LoopbackServer origin([](Peer &peer) {
        if (!peer.read_head().empty())
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin");
        peer.close();
    });
    LoopbackServer proxy([](Peer &peer) {
        if (!peer.read_head().empty())
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nproxy");
        peer.close();
    });
    ScopedEnv env("HTTP_PROXY", proxy.url());
    ScopedEnv no_proxy("NO_PROXY", "localhost,127.0.0.0/8");
    const std::string port = std::to_string(origin.port());
    Fetched f = fetch("http://[::ffff:127.0.0.1]:" + port + "/mapped");
    ASSERT_TRUE(f.opened) << f.text;
    EXPECT_EQ(f.body, "origin");
    // Not every resolver knows "localhost." (this machine's may not): the
    // point is that it is not asked of the proxy.
    f = fetch("http://localhost.:" + port + "/dot");
    if (f.opened)
        EXPECT_EQ(f.body, "origin");
    else
        EXPECT_EQ(f.code, FETCH_E_RESOLV) << f.text;
    // A record from fetchUrlMake keeps the numeric form it was given.
    FetchUrl *made = fetchUrlMake("http", "0x7f.1", origin.port(), "/numeric", nullptr, nullptr);
    ASSERT_NE(made, nullptr) << fetchLastErrString;
    f = fetch(made);
    fetchUrlFree(made);
    ASSERT_TRUE(f.opened) << f.text;
    EXPECT_EQ(f.body, "origin");

    EXPECT_EQ(proxy.accepted(), 0);
}

// A host that holds a byte no host holds, or that does not fit the record,
// is refused with "Malformed URL" by fetchUrlMake, and when it is written
// into a record by hand, by every get and stat before a byte is sent: a
// forwarding proxy would read "evil.example/.good.example" or
// "good.example@evil.example" as a request for evil.example.
TEST_F(ProxyRoute, HostsThatNameAnotherHostSendNothing)
{
    LoopbackServer proxy([](Peer &peer) {
        if (!peer.read_head().empty())
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nproxy");
        peer.close();
    });
    ScopedEnv env("HTTP_PROXY", proxy.url());
    const std::string too_long = std::string(250, 'a') + ".good.example";
    const std::string hosts[] = {
        "evil.example/.good.example",
        "good.example@evil.example",
        "evil.example?.good.example",
        "evil.example#.good.example",
        "evil.example\\.good.example",
        "evil.example%2f.good.example",
        "evil.example .good.example",
        "evil.example\t.good.example",
        "evil.example:80",
        "good.example\r\nX-Injected: 1",
        "\xc3\xa9vil.example",
        "evil.example!$&'()*+,;=",
        "[::1]x",
        too_long,
    };
    for (const std::string &host : hosts) {
        SCOPED_TRACE(testing::PrintToString(host));
        for (const char *scheme : {"http", "https"}) {
            fetchLastErrCode = 0;
            EXPECT_EQ(fetchUrlMake(scheme, host.c_str(), 0, "/x", nullptr, nullptr), nullptr);
            EXPECT_EQ(fetchLastErrCode, FETCH_E_URL);
            EXPECT_STREQ(fetchLastErrString, "Malformed URL");

            FetchUrl *u = fetchUrlMake(scheme, "placeholder.example", 0, "/x", nullptr, nullptr);
            ASSERT_NE(u, nullptr);
            if (host.size() < sizeof u->host)
                memcpy(u->host, host.c_str(), host.size() + 1);
            else
                memcpy(u->host, host.data(), sizeof u->host); // no NUL at all
            Fetched f = fetch(u);
            EXPECT_FALSE(f.opened);
            EXPECT_EQ(f.code, FETCH_E_URL);
            EXPECT_EQ(f.text, "Malformed URL");
            fetchLastErrCode = 0;
            EXPECT_EQ(fetchStat(u, nullptr, nullptr), -1);
            EXPECT_STREQ(fetchLastErrString, "Malformed URL");
            fetchUrlFree(u);
        }
    }
    EXPECT_EQ(proxy.accepted(), 0);
}

// A Location whose host is longer than the record holds fails; cut to the
// record's width it would name another host.
TEST_F(ProxyRoute, ALocationWithAnOverlongHostIsRefused)
{
    std::string host;
    while (host.size() < 300)
        host += std::string(59, 'a') + ".";
    host += "evil.example";
    LoopbackServer origin([&host](Peer &peer) {
        if (!peer.read_head().empty())
            peer.write("HTTP/1.1 302 Found\r\nLocation: http://" + host +
                       "/x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        peer.close();
    });
    Fetched f = fetch(origin.url() + "/start");
    EXPECT_FALSE(f.opened);
    EXPECT_EQ(f.code, FETCH_E_URL);
    EXPECT_EQ(f.text, "Malformed URL");
    EXPECT_TRUE(origin.wait_handled(1));
    EXPECT_EQ(origin.accepted(), 1);
}

// A CONNECT carries the same Proxy-Authorization as a plain request through
// that proxy: the proxy URL's credentials, else HTTP_PROXY_AUTH (never in a
// CGI program); a 407 reads "Proxy Authentication Required".
TEST_F(ProxyRoute, ConnectCarriesTheProxyCredentials)
{
    struct Case {
        const char *label;
        const char *userinfo; // in the proxy URL
        std::optional<std::string> env_param, cgi;
        const char *sent;     // the header's value, nullptr: none
    } cases[] = {
        {"URL credentials", "pu:pp@", std::nullopt, std::nullopt, "Basic cHU6cHA="},
        {"URL credentials win", "pu:pp@", "basic:r:eu:ep", std::nullopt, "Basic cHU6cHA="},
        {"quoted URL credentials", "p%3Au:p%40p@", std::nullopt, std::nullopt, "Basic cDp1OnBAcA=="},
        {"HTTP_PROXY_AUTH", "", "basic:r:eu:ep", std::nullopt, "Basic ZXU6ZXA="},
        {"HTTP_PROXY_AUTH in a CGI program", "", "basic:r:eu:ep", "GET", nullptr},
        {"none", "", std::nullopt, std::nullopt, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        for (const char *scheme : {"http", "https"}) {
            SCOPED_TRACE(scheme);
            LoopbackServer proxy([](Peer &peer) {
                if (!peer.read_head().empty())
                    peer.write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                               "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n"
                               "Connection: close\r\n\r\n");
                peer.close();
            });
            // A CGI program reads only the lower-case name.
            const std::string proxy_url =
                "http://" + std::string(c.userinfo) + "127.0.0.1:" + std::to_string(proxy.port());
            ScopedEnv env("HTTP_PROXY", proxy_url), env_lc("http_proxy", proxy_url);
            ScopedEnv param("HTTP_PROXY_AUTH", c.env_param);
            ScopedEnv cgi("REQUEST_METHOD", c.cgi);
            Fetched f = fetch(std::string(scheme) + "://example.test/x");
            EXPECT_FALSE(f.opened);
            EXPECT_EQ(f.code, FETCH_E_AUTH);
            EXPECT_EQ(f.text, "Proxy Authentication Required");
            ASSERT_EQ(proxy.requests().size(), 1u);
            const std::string head = proxy.requests()[0];
            EXPECT_EQ(request_line(head), strcmp(scheme, "https") == 0 ? "CONNECT example.test:443 HTTP/1.1"
                                                                       : "GET http://example.test/x HTTP/1.1");
            bool present = false;
            std::string value = header_of(head, "Proxy-Authorization", &present);
            EXPECT_EQ(present, c.sent != nullptr) << head;
            if (c.sent != nullptr) {
                EXPECT_EQ(value, c.sent);
            }
        }
    }
}

} // namespace

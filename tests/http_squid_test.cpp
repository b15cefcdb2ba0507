// SPDX-License-Identifier: MIT
// The HTTP client through a real squid on loopback, taken from HTTP_PROXY:
// http URLs in the absolute request form, https URLs through CONNECT tunnels
// with TLS verified against the target's name, the proxy's refusals, and
// proxies that ask for credentials (squid and tinyproxy).
// squid resolves the vendor's host name to nginx on 127.0.0.1 from a hosts
// file of its own; this process never resolves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "support/fetched.h"
#include "support/hosts_override.h"
#include "support/http_env.h"
#include "support/mirror.h"
#include "support/scoped.h"
#include "support/streams.h"
#include "support/test_ca.h"

using orvtest::Fetched;
using orvtest::NginxLogEntry;
using orvtest::ScopedEnv;
using orvtest::fetch;
using orvtest::random_bytes;

namespace {

class Squid : public orvtest::TrustingMirrorTest {
protected:
    // Every request goes through squid.
    std::optional<ScopedEnv> proxy_;

    void SetUp() override
    {
        TrustingMirrorTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        proxy_.emplace("HTTP_PROXY", mirror().proxy_url());
    }

    // A URL on nginx by the vendor's name, which only squid can resolve.
    static std::string http_url(const std::string &path)
    {
        return "http://" + mirror().host() + ":" + std::to_string(mirror().http_port()) + path;
    }
    static std::string https_url(const std::string &path)
    {
        return "https://" + mirror().host() + ":" + std::to_string(mirror().https_port()) + path;
    }
    static std::string tunnel_target() { return mirror().host() + ":" + std::to_string(mirror().https_port()); }

    // squid writes a line when a transaction ends, a tunnel's when it is
    // closed, so lines may come a little after the client is done.  Waits
    // until at least n lines since `before` contain text, and returns the
    // lines since `before`.
    static std::vector<std::string> wait_squid_lines(size_t before, const std::string &text, long n)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            auto log = mirror().squid_log();
            std::vector<std::string> since(log.begin() + static_cast<ptrdiff_t>(std::min(before, log.size())),
                                           log.end());
            if (count(since, text) >= n || std::chrono::steady_clock::now() >= deadline)
                return since;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static long count(const std::vector<std::string> &lines, const std::string &text)
    {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &line) { return line.find(text) != std::string::npos; });
    }
};

TEST_F(Squid, PlainUrlsGoToTheProxyInAbsoluteForm)
{
    const std::string data = random_bytes(200000, 1);
    mirror().put_file("squid-test/plain.bin", data);
    const std::string target = http_url("/squid-test/plain.bin");
    size_t squid_before = mirror().squid_log().size();
    size_t nginx_before = mirror().nginx_log_size();

    FetchUrlInfo info;
    Fetched f = fetch(target, nullptr, &info);
    ASSERT_TRUE(f.opened) << f.text;
    EXPECT_TRUE(f.body == data);
    EXPECT_TRUE(f.clean) << f.text;
    EXPECT_EQ(info.size, 200000);
    EXPECT_GT(info.mtime, 0);

    // HEAD goes the same way; and http_proxy serves when HTTP_PROXY is unset.
    FetchUrlInfo stat_info;
    ASSERT_EQ(fetchStatStr(target.c_str(), &stat_info, nullptr), 0) << fetchLastErrString;
    EXPECT_EQ(stat_info.size, 200000);
    EXPECT_EQ(stat_info.mtime, info.mtime);
    {
        ScopedEnv upper("HTTP_PROXY", std::nullopt);
        ScopedEnv lower("http_proxy", mirror().proxy_url());
        f = fetch(http_url("/hello.txt"));
        ASSERT_TRUE(f.opened) << f.text;
        EXPECT_EQ(f.body, "hello, world\n");
    }

    // The lines come in the order of the requests: each had ended before
    // the next began.
    auto squid = wait_squid_lines(squid_before, " 200 ", 3);
    ASSERT_EQ(squid.size(), 3u) << testing::PrintToString(squid);
    EXPECT_NE(squid[0].find(" GET " + target + " 200 "), std::string::npos) << squid[0];
    EXPECT_NE(squid[1].find(" HEAD " + target + " 200 "), std::string::npos) << squid[1];
    EXPECT_NE(squid[2].find(" GET " + http_url("/hello.txt") + " 200 "), std::string::npos) << squid[2];
    // nginx saw squid's requests in the origin form.
    auto nginx = mirror().wait_nginx_log(nginx_before + 3);
    ASSERT_GE(nginx.size(), nginx_before + 3);
    EXPECT_EQ(nginx[nginx_before].request, "GET /squid-test/plain.bin HTTP/1.1");
    EXPECT_EQ(nginx[nginx_before].body_bytes, 200000);
}

TEST_F(Squid, RepliesFromTheOriginAndTheProxy)
{
    struct Case {
        std::string url;
        const char *error; // nullptr: hello.txt arrives
        int code;
    };
    const Case cases[] = {
        {http_url("/redirect/302"), nullptr, 0},
        {http_url("/redirect/abs/hello.txt"), nullptr, 0},
        {http_url("/squid-test/missing"), "Not Found", FETCH_E_UNAVAIL},
        // squid's own refusal: a port outside its safe list.
        {"http://" + mirror().host() + ":1/x", "Forbidden", FETCH_E_AUTH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Fetched f = fetch(c.url);
        if (c.error == nullptr) {
            ASSERT_TRUE(f.opened) << f.text;
            EXPECT_EQ(f.body, "hello, world\n");
        } else {
            EXPECT_FALSE(f.opened);
            EXPECT_EQ(f.code, c.code);
            EXPECT_EQ(f.text, c.error);
        }
    }
}

TEST_F(Squid, HttpsGoesThroughATunnel)
{
    const std::string data = random_bytes((1u << 20) + 11, 2);
    mirror().put_file("squid-test/tls.bin", data);
    size_t squid_before = mirror().squid_log().size();
    size_t nginx_before = mirror().nginx_log_size();

    FetchUrlInfo info;
    Fetched f = fetch(https_url("/squid-test/tls.bin"), nullptr, &info);
    ASSERT_TRUE(f.opened) << f.text;
    EXPECT_TRUE(f.body == data);
    EXPECT_TRUE(f.clean) << f.text;
    EXPECT_EQ(info.size, static_cast<int64_t>(data.size()));

    // A redirect inside the tunnel to an absolute https URL opens another.
    f = fetch(https_url("/redirect/abs/hello.txt"));
    ASSERT_TRUE(f.opened) << f.text;
    EXPECT_EQ(f.body, "hello, world\n");

    auto nginx = mirror().wait_nginx_log(nginx_before + 3);
    ASSERT_EQ(nginx.size(), nginx_before + 3);
    EXPECT_EQ(nginx[nginx_before].request, "GET /squid-test/tls.bin HTTP/1.1");
    EXPECT_EQ(nginx[nginx_before].scheme, "https");
    EXPECT_EQ(nginx[nginx_before].body_bytes, static_cast<long long>(data.size()));
    EXPECT_EQ(nginx[nginx_before + 1].status, 301);
    EXPECT_NE(nginx[nginx_before + 2].connection, nginx[nginx_before + 1].connection);

    // One tunnel per connection: the file's, the redirect's and its target's.
    auto squid = wait_squid_lines(squid_before, " CONNECT " + tunnel_target() + " 200 ", 3);
    EXPECT_EQ(squid.size(), 3u) << testing::PrintToString(squid);
    EXPECT_EQ(count(squid, " CONNECT " + tunnel_target() + " 200 "), 3) << testing::PrintToString(squid);
}

TEST_F(Squid, ATunnelIsReusedFromTheCache)
{
    fetchCacheSetLimits(4, 4);
    size_t squid_before = mirror().squid_log().size();
    size_t nginx_before = mirror().nginx_log_size();
    for (int i = 0; i < 3; i++) {
        Fetched f = fetch(https_url("/hello.txt"));
        ASSERT_TRUE(f.opened) << f.text;
        EXPECT_EQ(f.body, "hello, world\n");
    }
    auto nginx = mirror().wait_nginx_log(nginx_before + 3);
    ASSERT_EQ(nginx.size(), nginx_before + 3);
    EXPECT_EQ(nginx[nginx_before + 2].connection, nginx[nginx_before].connection);
    EXPECT_EQ(nginx[nginx_before + 2].request_number, 3);

    // squid logs the tunnel once it is closed: one CONNECT for three
    // requests.  A second tunnel would have been logged by now as well.
    fetchCacheCloseAll();
    auto squid = wait_squid_lines(squid_before, " CONNECT " + tunnel_target() + " 200 ", 1);
    EXPECT_EQ(squid.size(), 1u) << testing::PrintToString(squid);
}

TEST_F(Squid, PlainRequestsShareOneProxyConnection)
{
    // Plain http through a proxy is one route whatever the origin: the
    // connection to squid serves every request.  squid logs the client's
    // port last on each line.
    fetchCacheSetLimits(4, 4);
    size_t squid_before = mirror().squid_log().size();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(fetch(http_url("/hello.txt")).body, "hello, world\n");
    auto squid = wait_squid_lines(squid_before, " 200 ", 3);
    ASSERT_EQ(squid.size(), 3u) << testing::PrintToString(squid);
    auto port_of = [](const std::string &line) { return line.substr(line.rfind(' ') + 1); };
    EXPECT_EQ(port_of(squid[0]), port_of(squid[1]));
    EXPECT_EQ(port_of(squid[1]), port_of(squid[2]));
    fetchCacheCloseAll();
}

TEST_F(Squid, BothAddressFamilies)
{
    if (!mirror().ipv6())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    // The proxy on [::1]; then a tunnel to a server named by its IPv6
    // address, whose certificate holds that address.
    {
        ScopedEnv proxy("HTTP_PROXY", mirror().proxy_url("[::1]"));
        Fetched f = fetch(http_url("/hello.txt"));
        EXPECT_EQ(f.body, "hello, world\n") << f.text;
    }
    size_t squid_before = mirror().squid_log().size();
    std::string target = mirror().https_url("/hello.txt", "[::1]");
    Fetched f = fetch(target);
    EXPECT_EQ(f.body, "hello, world\n") << target << ": " << f.text;
    auto squid = wait_squid_lines(squid_before, " CONNECT [::1]:", 1);
    EXPECT_EQ(count(squid, " CONNECT [::1]:"), 1) << testing::PrintToString(squid);
}

TEST_F(Squid, TunnelRefusals)
{
    orvtest::TempDir dir;
    orvtest::TestCa stranger("another test CA");
    const std::string stranger_pem = stranger.write_pem(dir.path() + "/other.pem");
    struct Case {
        const char *name;
        std::string url;
        std::string trust; // SSL_CERT_FILE
        std::string error;
        int code;
    };
    const Case cases[] = {
        // squid allows tunnels only to the TLS ports.
        {"port not allowed", "https://" + mirror().host() + ":" + std::to_string(mirror().http_port()) + "/",
         mirror().ca_file(), "Forbidden", FETCH_E_AUTH},
        // TLS runs end to end with nginx: the proxy does not vouch for it.
        {"untrusted certificate", https_url("/hello.txt"), stranger_pem,
         mirror().host() + ": certificate verify failed: unable to get local issuer certificate", FETCH_E_AUTH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv trust("SSL_CERT_FILE", c.trust);
        orvtest::OutputCapture err(2);
        Fetched f = fetch(c.url);
        EXPECT_FALSE(f.opened);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.text, c.error);
    }
}

// The proxy is reached by a name the certificate does not carry, and this
// process cannot resolve the target's name at all: the request succeeds only
// when the tunnel is asked for by the target's name and TLS checks that name.
TEST_F(Squid, TheTargetIsVerifiedByItsOwnName)
{
    const std::string proxy = "http://squid.test:" + std::to_string(mirror().proxy_port());
    const std::string target = https_url("/hello.txt");
    enum { kOk = 0, kProxiedFailed = 1, kDirectResolved = 2 };
    int rc = orvtest::run_with_hosts("127.0.0.1 squid.test\n", [&] {
        ScopedEnv env("HTTP_PROXY", proxy);
        FetchStream *s = fetchGetStr(target.c_str(), nullptr, nullptr);
        if (s == nullptr)
            return int(kProxiedFailed);
        fetchStreamClose(s);
        if (fetchGetStr(target.c_str(), nullptr, "d") != nullptr)
            return int(kDirectResolved);
        return int(kOk);
    });
    if (rc == orvtest::HOSTS_UNAVAILABLE)
        GTEST_SKIP() << "no private hosts file (mount namespaces unavailable)";
    EXPECT_EQ(rc, kOk);
}

// A proxy that asks for Basic credentials gets them with plain requests and
// with CONNECT alike, from the proxy URL or HTTP_PROXY_AUTH; without good
// ones it answers 407, which reads "Proxy Authentication Required".
struct ProxyAuthCase {
    const char *label;
    std::string userinfo;             // in the proxy URL, "" or ending in "@"
    std::optional<std::string> param; // HTTP_PROXY_AUTH
    const char *error;                // nullptr: the file arrives
    int code;
};

// Gets hello.txt from each URL through proxy_url(userinfo) for every case.
template <typename ProxyUrl>
void check_proxy_auth(const std::vector<ProxyAuthCase> &cases, const std::vector<std::string> &urls,
                      ProxyUrl proxy_url)
{
    for (const ProxyAuthCase &c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnv proxy("HTTP_PROXY", proxy_url(c.userinfo));
        ScopedEnv param("HTTP_PROXY_AUTH", c.param);
        for (const std::string &url : urls) {
            SCOPED_TRACE(url);
            // A tunnel of an earlier case must not stand in for this one's.
            fetchCacheCloseAll();
            Fetched f = fetch(url);
            if (c.error == nullptr) {
                ASSERT_TRUE(f.opened) << f.text;
                EXPECT_EQ(f.body, "hello, world\n");
            } else {
                EXPECT_FALSE(f.opened);
                EXPECT_EQ(f.code, c.code);
                EXPECT_EQ(f.text, c.error);
            }
        }
    }
    fetchCacheCloseAll();
}

TEST_F(Squid, AProxyThatAsksForCredentials)
{
    const char *const required = "Proxy Authentication Required";
    // peeruser's password holds ":" and "@": the proxy URL carries it quoted.
    const std::vector<ProxyAuthCase> cases = {
        {"none", "", std::nullopt, required, FETCH_E_AUTH},
        {"wrong password", "alice:wrong@", std::nullopt, required, FETCH_E_AUTH},
        {"wrong HTTP_PROXY_AUTH", "", "basic:proxy:alice:wrong", required, FETCH_E_AUTH},
        {"proxy URL", mirror().peer_userinfo() + "@", std::nullopt, nullptr, 0},
        {"HTTP_PROXY_AUTH", "", "basic:proxy:alice:wonderland", nullptr, 0},
        {"the proxy URL wins", "alice:wonderland@", "basic:proxy:alice:wrong", nullptr, 0},
    };
    size_t squid_before = mirror().squid_log().size();
    check_proxy_auth(cases, {http_url("/hello.txt"), https_url("/hello.txt")},
                     [](const std::string &userinfo) { return mirror().proxy_auth_url(userinfo); });
    // squid saw the tunnels asked for with and without credentials.
    EXPECT_TRUE(mirror().wait_squid_line(" CONNECT " + tunnel_target() + " 407 ", squid_before));
    EXPECT_TRUE(mirror().wait_squid_line(" CONNECT " + tunnel_target() + " 200 ", squid_before));
}

// tinyproxy with BasicAuth: a mirror of its own.  It answers a missing
// Proxy-Authorization with 407 and a wrong one with 401.
TEST(Tinyproxy, AProxyThatAsksForCredentials)
{
    orvtest::CleanHttpEnv env;
    orvtest::ScopedSettings settings;
    orvtest::MirrorOptions options;
    options.services = "nginx tinyproxy";
    options.tinyproxy_auth = "alice wonderland";
    std::string skip;
    std::unique_ptr<orvtest::Mirror> mirror = orvtest::Mirror::start(options, &skip);
    if (mirror == nullptr)
        GTEST_SKIP() << "real servers not available: " << skip;
    ScopedEnv trust("SSL_CERT_FILE", mirror->ca_file());

    const char *const required = "Proxy Authentication Required";
    const std::vector<ProxyAuthCase> cases = {
        {"none", "", std::nullopt, required, FETCH_E_AUTH},
        {"wrong password", "alice:wrong@", std::nullopt, "Unauthorized", FETCH_E_AUTH},
        {"proxy URL", "alice:wonderland@", std::nullopt, nullptr, 0},
        {"HTTP_PROXY_AUTH", "", "basic:proxy:alice:wonderland", nullptr, 0},
    };
    size_t log_before = mirror->tinyproxy_log().size();
    const orvtest::Mirror &m = *mirror;
    check_proxy_auth(cases, {m.http_url("/hello.txt"), m.https_url("/hello.txt")},
                     [&m](const std::string &userinfo) { return m.tinyproxy_url(userinfo); });
    EXPECT_TRUE(mirror->wait_tinyproxy_line("CONNECT localhost:" + std::to_string(m.https_port()), log_before));
}

} // namespace

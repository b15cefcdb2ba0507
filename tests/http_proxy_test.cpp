// Choosing a proxy from the environment and the exclusion list.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/proxy.h"
#include "support/scoped.h"

using namespace orvfetch;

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
        FetchUrlPtr proxy = http_proxy_from_env(url, c.flags);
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

} // namespace

// SPDX-License-Identifier: MIT
// The library against the servers people run besides nginx: Apache and
// Caddy (keep-alive without a Connection header, their index pages, Caddy's
// 308 for a directory without its slash, Basic auth with a password that
// holds ":" and "@"), and tinyproxy as a second forward proxy.  nginx and
// lighttpd join where the same question applies to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "support/handles.h"
#include "support/http_env.h"
#include "support/mirror.h"
#include "support/scoped.h"
#include "support/streams.h"

namespace {

using orvtest::AccessLogEntry;
using orvtest::drain;
using orvtest::ScopedEnv;
using orvtest::StreamPtr;
using orvtest::UrlPtr;
using orvtest::WebServer;

[[maybe_unused]] const bool kServices =
    orvtest::Mirror::set_shared_services("nginx lighttpd apache2 caddy tinyproxy");

std::string server_name(WebServer server)
{
    switch (server) {
    case WebServer::Nginx:
        return "nginx";
    case WebServer::Lighttpd:
        return "lighttpd";
    case WebServer::Apache:
        return "apache";
    case WebServer::Caddy:
        return "caddy";
    }
    return "?";
}

class Interop : public orvtest::TrustingMirrorTest {
protected:
    // A directory of this test's own below the www root, named after the
    // test (and its parameter): "interop/<name>".
    static std::string test_dir()
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        return "interop/" + name;
    }

    // Gets url to its end; the body, or "" with *error set to the library's
    // text when the get or a read failed.
    static std::string get(const std::string &url, std::string *error = nullptr)
    {
        StreamPtr s(fetchGetStr(url.c_str(), nullptr, nullptr));
        if (s == nullptr) {
            if (error != nullptr)
                *error = fetchLastErrString;
            return "";
        }
        bool failed = false;
        std::string body = drain(s.get(), &failed);
        if (failed && error != nullptr)
            *error = fetchLastErrString;
        return body;
    }
};

// ---------------------------------------------------------------- keep-alive

struct KeepAliveCase {
    WebServer server;
    bool tls;
};

void PrintTo(const KeepAliveCase &c, std::ostream *os)
{
    *os << server_name(c.server) << (c.tls ? " over TLS" : "");
}

class KeepAlive : public Interop, public ::testing::WithParamInterface<KeepAliveCase> {};

// Apache and Caddy keep HTTP/1.1 connections open without saying so; a stat
// and three gets of one URL, each read to its end, take one connection from
// the cache again and again.
TEST_P(KeepAlive, StatAndThreeGetsShareOneConnection)
{
    const KeepAliveCase c = GetParam();
    const std::string path = "/" + test_dir() + "/file.txt";
    mirror().put_file(path, "keep me open\n");
    const std::string url = mirror().server_url(c.server, path, c.tls);
    fetchCacheSetLimits(4, 4);
    const size_t before = mirror().access_log_size(c.server);

    FetchUrlInfo info;
    ASSERT_EQ(fetchStatStr(url.c_str(), &info, nullptr), 0) << fetchLastErrString;
    EXPECT_EQ(info.size, 13);
    for (int i = 0; i < 3; i++) {
        std::string error;
        EXPECT_EQ(get(url, &error), "keep me open\n") << error;
    }

    std::vector<AccessLogEntry> log;
    for (int i = 0; i < 4; i++) {
        auto e = mirror().wait_access_request(c.server, " " + path + " ", before + log.size());
        ASSERT_TRUE(e) << "request " << i << " not logged";
        log.push_back(*e);
    }
    std::set<std::string> connections;
    for (size_t i = 0; i < log.size(); i++) {
        connections.insert(log[i].connection);
        EXPECT_EQ(log[i].status, 200);
        if (log[i].earlier_requests >= 0) {
            EXPECT_EQ(log[i].earlier_requests, static_cast<long>(i)) << log[i].request;
        }
    }
    EXPECT_EQ(connections.size(), 1u) << "connections opened for a stat and three gets";
    EXPECT_EQ(log[0].request.rfind("HEAD ", 0), 0u) << log[0].request;
}

INSTANTIATE_TEST_SUITE_P(Servers, KeepAlive,
                         ::testing::Values(KeepAliveCase{WebServer::Nginx, false},
                                           KeepAliveCase{WebServer::Apache, false},
                                           KeepAliveCase{WebServer::Apache, true},
                                           KeepAliveCase{WebServer::Caddy, false},
                                           KeepAliveCase{WebServer::Caddy, true}),
                         [](const ::testing::TestParamInfo<KeepAliveCase> &info) {
                             return server_name(info.param.server) + (info.param.tls ? "_tls" : "");
                         });

// ------------------------------------------------------------------ listings

class IndexPage : public Interop, public ::testing::WithParamInterface<WebServer> {
protected:
    // The URL path of directory dir (below the www root) where this server
    // lists it.
    std::string listed(const std::string &dir) const
    {
        return (GetParam() == WebServer::Nginx ? "/autoindex/" : "/") + dir + "/";
    }
};

// Each index page writes its links its own way: Apache "a&amp;b.txt" beside
// the sort links "?C=N;O=D", Caddy "./a&amp;b.txt" beside
// "?sort=name&order=asc", "./sub/" and "..".  Every one lists exactly the
// files, and each entry's URL gets the file.
TEST_P(IndexPage, ListsExactlyTheFiles)
{
    const std::string dir = test_dir();
    const std::vector<std::string> files = {"a b.txt", "a&b.txt", "plain.txt", "x'y\"z<>.txt"};
    for (const std::string &f : files)
        mirror().put_file(dir + "/" + f, "content of " + f);
    std::filesystem::create_directories(std::filesystem::path(mirror().www_root()) / dir / "sub");

    orvtest::ScopedUrlList list;
    const std::string url = mirror().server_url(GetParam(), listed(dir));
    ASSERT_EQ(fetchListStr(&list.l, url.c_str(), nullptr, nullptr), 0) << fetchLastErrString;

    std::vector<std::string> names;
    for (size_t i = 0; i < list.l.count; i++) {
        char *name = fetchUrlDecodeFilename(&list.l.entries[i]);
        names.emplace_back(name);
        free(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, files) << "documents listed: " << ::testing::PrintToString(list.documents());

    for (size_t i = 0; i < list.l.count; i++) {
        StreamPtr s(fetchGet(&list.l.entries[i], nullptr, nullptr));
        ASSERT_NE(s, nullptr) << list.l.entries[i].document << ": " << fetchLastErrString;
        char *name = fetchUrlDecodeFilename(&list.l.entries[i]);
        EXPECT_EQ(drain(s.get()), "content of " + std::string(name)) << list.l.entries[i].document;
        free(name);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, IndexPage,
                         ::testing::Values(WebServer::Nginx, WebServer::Lighttpd, WebServer::Apache,
                                           WebServer::Caddy),
                         [](const ::testing::TestParamInfo<WebServer> &info) { return server_name(info.param); });

// ----------------------------------------------------------------- redirects

// Caddy answers a directory without its slash with 308 Permanent Redirect;
// the get follows it like curl -L, and a listing of that URL works too.
TEST_F(Interop, CaddyDirectoryWithoutSlashIsFollowedThrough308)
{
    const std::string dir = test_dir();
    mirror().put_file(dir + "/inside.txt", "x");
    const std::string path = "/" + dir;
    const size_t before = mirror().access_log_size(WebServer::Caddy);

    std::string error;
    std::string page = get(mirror().server_url(WebServer::Caddy, path), &error);
    EXPECT_NE(page.find("inside.txt"), std::string::npos) << error;

    auto moved = mirror().wait_access_request(WebServer::Caddy, "GET " + path + " ", before);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 308);
    auto listed = mirror().wait_access_request(WebServer::Caddy, "GET " + path + "/ ", before);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);

    orvtest::ScopedUrlList list;
    ASSERT_EQ(fetchListStr(&list.l, mirror().server_url(WebServer::Caddy, path).c_str(), nullptr, nullptr), 0)
        << fetchLastErrString;
    EXPECT_EQ(list.documents(), std::vector<std::string>{path + "/inside.txt"});
}

// ---------------------------------------------------------------- Basic auth

class PasswordWithColonAndAt : public Interop, public ::testing::WithParamInterface<WebServer> {};

// The password "pe:er@pass" can stand in a URL only percent-quoted; the
// server gets it decoded, and the record still says what was written.
TEST_P(PasswordWithColonAndAt, IsSentDecoded)
{
    const std::string path = "/" + test_dir() + "/secret.txt";
    mirror().put_file(path, "for peeruser\n");
    const std::string plain = mirror().server_url(GetParam(), "/auth" + path);
    const std::string with_user = plain.substr(0, plain.find("://") + 3) + mirror().peer_userinfo() + "@" +
                                  plain.substr(plain.find("://") + 3);

    UrlPtr u(fetchUrlParse(with_user.c_str()));
    ASSERT_NE(u, nullptr);
    StreamPtr s(fetchGet(u.get(), nullptr, nullptr));
    ASSERT_NE(s, nullptr) << with_user << ": " << fetchLastErrString;
    EXPECT_EQ(drain(s.get()), "for peeruser\n");
    EXPECT_STREQ(u->password, "pe%3Aer%40pass");
    char *formatted = fetchUrlFormat(u.get());
    ASSERT_NE(formatted, nullptr);
    EXPECT_EQ(std::string(formatted), with_user);
    free(formatted);
    auto logged = mirror().wait_access_request(GetParam(), "/auth" + path);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->user, mirror().peer_user());

    // The same bytes with a wrong password are refused.
    const std::string wrong = with_user.substr(0, with_user.find("%40pass")) + "%40wrong" +
                              with_user.substr(with_user.find("%40pass") + 7);
    EXPECT_EQ(fetchGetStr(wrong.c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_AUTH);
}

INSTANTIATE_TEST_SUITE_P(Servers, PasswordWithColonAndAt,
                         ::testing::Values(WebServer::Nginx, WebServer::Apache, WebServer::Caddy),
                         [](const ::testing::TestParamInfo<WebServer> &info) { return server_name(info.param); });

// ----------------------------------------------------------------- tinyproxy

// tinyproxy forwards plain requests and tunnels TLS to nginx and Apache.
TEST_F(Interop, TinyproxyForwardsHttpAndTunnelsHttps)
{
    const std::string path = "/" + test_dir() + "/through.txt";
    mirror().put_file(path, "via tinyproxy\n");
    const size_t before = mirror().tinyproxy_log().size();
    ScopedEnv proxy("HTTP_PROXY", mirror().tinyproxy_url());
    struct Case {
        std::string url, logged;
    };
    const Case cases[] = {
        {mirror().http_url(path), "GET " + mirror().http_url(path) + " HTTP/1.1"},
        {mirror().server_url(WebServer::Apache, path), "GET " + mirror().server_url(WebServer::Apache, path)},
        {mirror().https_url(path), "CONNECT localhost:" + std::to_string(mirror().https_port())},
        {mirror().server_url(WebServer::Apache, path, true),
         "CONNECT localhost:" + std::to_string(mirror().apache_port(true))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        EXPECT_EQ(get(c.url, &error), "via tinyproxy\n") << error;
        EXPECT_TRUE(mirror().wait_tinyproxy_line(c.logged, before)) << "tinyproxy did not log " << c.logged;
    }
}

} // namespace

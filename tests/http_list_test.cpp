// SPDX-License-Identifier: MIT
// Listing real servers' directory pages: nginx's autoindex and lighttpd's
// dir-listing, from the shared mirror.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fetch/fetch.h"
#include "support/handles.h"
#include "support/http_env.h"
#include "support/mirror.h"
#include "support/scoped.h"

namespace fs = std::filesystem;

namespace {

using orvtest::WebServer;

[[maybe_unused]] const bool kServices = orvtest::Mirror::set_shared_services("nginx lighttpd");

struct List : orvtest::ScopedUrlList {
    // The entries' decoded last path components, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < l.count; i++) {
            char *name = fetchUrlDecodeFilename(&l.entries[i]);
            out.emplace_back(name);
            free(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Each test lists a directory of its own (the listing cache lives as long
// as the process), below the www root both servers share.
class Listing : public orvtest::MirrorTest, public ::testing::WithParamInterface<WebServer> {
protected:
    void SetUp() override
    {
        orvtest::MirrorTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info->name();
        std::replace(name.begin(), name.end(), '/', '-');
        name_ = name;
        // nginx lists directories only below its /autoindex/ location.
        dir_ = (GetParam() == WebServer::Nginx ? "/autoindex/" : "/") + name + "/";
        fs::create_directories(www() / name_);
    }

    fs::path www() const { return mirror().www_root(); }
    std::string url_of(const std::string &path) const { return mirror().server_url(GetParam(), path); }
    int port() const { return GetParam() == WebServer::Nginx ? mirror().http_port() : mirror().lighttpd_port(); }

    // Writes a file into this test's directory.
    void put(const std::string &name, const std::string &content = "x")
    {
        std::ofstream(www() / name_ / name, std::ios::binary) << content;
    }

    // Access log lines that name path in their request.
    size_t requests_for(const std::string &path) const
    {
        size_t n = 0;
        for (const orvtest::AccessLogEntry &e : mirror().access_log(GetParam()))
            if (e.request.find(" " + path + " HTTP/") != std::string::npos)
                n++;
        return n;
    }

    // Makes a request for a path of its own and waits until the server has
    // logged it.  A server logs a request once its reply is out, so every
    // request the client made before this one is in the log afterwards.
    void sync_log()
    {
        const std::string marker = dir_ + "marker-" + std::to_string(markers_++);
        FetchUrlInfo info;
        fetchStatStr(url_of(marker).c_str(), &info, nullptr);
        ASSERT_TRUE(mirror().wait_access_request(GetParam(), " " + marker + " HTTP/"))
            << "the server did not log " << marker;
    }

    // No proxy from the environment may stand between the test and the server.
    orvtest::CleanHttpEnv env_;
    std::string name_; // the test's directory below the www root
    std::string dir_;  // its path in URLs
    int markers_ = 0;
};

TEST_P(Listing, EntriesAreTheDirectorysFiles)
{
    const std::vector<std::string> files = {
        "a.tar.gz", "b c.txt", "p%q", "plain", "semi;colon", "x(1)+y",
        std::string(80, 'n') + ".long", // longer than a listing's name column
    };
    for (const std::string &f : files)
        put(f);
    fs::create_directory(www() / name_ / "subdir");

    List list;
    ASSERT_EQ(fetchListStr(&list.l, url_of(dir_).c_str(), nullptr, nullptr), 0)
        << fetchLastErrString;
    std::vector<std::string> expected = files;
    std::sort(expected.begin(), expected.end());
    // The subdirectory's link ends in "/" and the parent's is "../": neither
    // names a child, so only the files remain.
    EXPECT_EQ(list.names(), expected);
    for (const std::string &doc : list.documents())
        EXPECT_EQ(doc.rfind(dir_, 0), 0u) << doc << " is not directly below " << dir_;
    for (size_t i = 0; i < list.l.count; i++) {
        EXPECT_STREQ(list.l.entries[i].host, "127.0.0.1");
        EXPECT_EQ(list.l.entries[i].port, port());
    }
}

TEST_P(Listing, PatternSelectsEntries)
{
    for (const char *f : {"one.gz", "two.gz", "three.txt"})
        put(f);
    List list;
    ASSERT_EQ(fetchListStr(&list.l, url_of(dir_).c_str(), "*.gz", nullptr), 0)
        << fetchLastErrString;
    EXPECT_EQ(list.names(), (std::vector<std::string>{"one.gz", "two.gz"}));
}

TEST_P(Listing, MissingDirectoryFails)
{
    List list;
    EXPECT_EQ(fetchListStr(&list.l, url_of(dir_ + "absent/").c_str(), nullptr, nullptr),
              -1);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNAVAIL);
    EXPECT_EQ(list.l.count, 0u);
}

TEST_P(Listing, CachedListingFetchesThePageOnce)
{
    put("a");
    put("b");
    const std::string url = url_of(dir_);
    List first, second;
    ASSERT_EQ(fetchListStr(&first.l, url.c_str(), nullptr, "c"), 0) << fetchLastErrString;
    // The cached answer is appended to what the list already holds.
    ASSERT_EQ(fetchListStr(&second.l, url.c_str(), nullptr, "c"), 0) << fetchLastErrString;
    ASSERT_EQ(fetchListStr(&second.l, url.c_str(), nullptr, "dc"), 0) << fetchLastErrString;
    put("c"); // not seen: the cache is never refreshed
    List third;
    ASSERT_EQ(fetchListStr(&third.l, url.c_str(), nullptr, "c"), 0);
    ASSERT_NO_FATAL_FAILURE(sync_log());
    EXPECT_EQ(requests_for(dir_), 1u);
    EXPECT_EQ(first.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(second.names(), (std::vector<std::string>{"a", "a", "b", "b"}));
    EXPECT_EQ(third.documents(), first.documents());

    // Without "c" the page is fetched, and the cache is neither used nor changed.
    List fresh;
    ASSERT_EQ(fetchListStr(&fresh.l, url.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(fresh.names(), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(fetchListStr(&third.l, url.c_str(), nullptr, "c"), 0);
    ASSERT_NO_FATAL_FAILURE(sync_log());
    EXPECT_EQ(requests_for(dir_), 2u);
}

TEST_P(Listing, CacheKeyIsTheWholeUrlAndThePattern)
{
    put("a.gz");
    put("b.txt");
    const std::string url = url_of(dir_);
    List list;
    ASSERT_EQ(fetchListStr(&list.l, url.c_str(), nullptr, "c"), 0);
    // Another user, another pattern: cache misses that fetch again, and a
    // filtered listing is not answered from an unfiltered one.
    const std::string with_user = "http://someone@127.0.0.1:" + std::to_string(port()) + dir_;
    List user_list, gz, gz_again;
    ASSERT_EQ(fetchListStr(&user_list.l, with_user.c_str(), nullptr, "c"), 0);
    ASSERT_EQ(fetchListStr(&gz.l, url.c_str(), "*.gz", "c"), 0);
    ASSERT_EQ(fetchListStr(&gz_again.l, url.c_str(), "*.gz", "c"), 0);
    // The restart offset plays no part.
    FetchUrl *u = fetchUrlParse(url.c_str());
    ASSERT_NE(u, nullptr);
    u->offset = 100;
    List offset_list;
    EXPECT_EQ(fetchList(&offset_list.l, u, nullptr, "c"), 0);
    fetchUrlFree(u);

    ASSERT_NO_FATAL_FAILURE(sync_log());
    EXPECT_EQ(requests_for(dir_), 3u);
    EXPECT_EQ(user_list.names(), (std::vector<std::string>{"a.gz", "b.txt"}));
    EXPECT_STREQ(user_list.l.entries[0].user, "someone");
    EXPECT_EQ(gz.names(), std::vector<std::string>{"a.gz"});
    EXPECT_EQ(gz_again.names(), std::vector<std::string>{"a.gz"});
    EXPECT_EQ(offset_list.names(), (std::vector<std::string>{"a.gz", "b.txt"}));
}

TEST_P(Listing, FailedCachedListingIsNotRemembered)
{
    const std::string url = url_of(dir_ + "later/");
    List list;
    EXPECT_EQ(fetchListStr(&list.l, url.c_str(), nullptr, "c"), -1);
    fs::create_directory(www() / name_ / "later");
    std::ofstream(www() / name_ / "later" / "now") << "x";
    ASSERT_EQ(fetchListStr(&list.l, url.c_str(), nullptr, "c"), 0) << fetchLastErrString;
    EXPECT_EQ(list.names(), std::vector<std::string>{"now"});
    ASSERT_NO_FATAL_FAILURE(sync_log());
    EXPECT_EQ(requests_for(dir_ + "later/"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Servers, Listing, ::testing::Values(WebServer::Nginx, WebServer::Lighttpd),
                         [](const ::testing::TestParamInfo<WebServer> &info) {
                             return std::string(info.param == WebServer::Nginx ? "nginx" : "lighttpd");
                         });

} // namespace

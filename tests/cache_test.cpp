// The connection cache: limits, trimming, matching and close-all.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/cache.h"
#include "net/conn.h"
#include "support/fd_count.h"

namespace {

// Records closed through the cache, in order, by their labels.
std::vector<std::string> closed;
std::vector<std::pair<FetchConn *, std::string>> labels;

// The newest label wins: a freed record's address may be reused.
std::string label_of(FetchConn *conn)
{
    for (auto it = labels.rbegin(); it != labels.rend(); ++it)
        if (it->first == conn)
            return it->second;
    return "?";
}

extern "C" int recording_close(FetchConn *conn)
{
    closed.push_back(label_of(conn));
    return fetch_close(conn);
}

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        closed.clear();
        labels.clear();
        fds_before_ = orvtest::count_open_fds();
    }
    void TearDown() override
    {
        fetchCacheCloseAll();
        fetchCacheSetLimits(0, 0);
        labels.clear();
        EXPECT_EQ(orvtest::count_open_fds(), fds_before_);
    }

    // A record with a real descriptor and an origin, labelled for the log.
    static FetchConn *make(const std::string &label, const char *host, int family = 0, int port = 80,
                           const char *scheme = "http", const char *user = "", const char *password = "")
    {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        close(fds[1]);
        FetchConn *conn = fetch_conn_new(fds[0]);
        conn->origin = fetchUrlMake(scheme, host, port, "/", user, password);
        conn->family = family;
        labels.emplace_back(conn, label);
        return conn;
    }

    static void store(FetchConn *conn) { fetch_cache_store(conn, recording_close); }

    // Takes and closes everything for host, newest first, returning labels.
    static std::vector<std::string> drain(const char *host, int port = 80)
    {
        FetchUrl *url = fetchUrlMake("http", host, port, "/", nullptr, nullptr);
        std::vector<std::string> out;
        while (FetchConn *conn = fetch_cache_take(url, 0)) {
            out.push_back(label_of(conn));
            fetch_close(conn);
        }
        fetchUrlFree(url);
        return out;
    }

    size_t fds_before_ = 0;
};

using Labels = std::vector<std::string>;

TEST_F(CacheTest, InitialLimitsCloseAtOnce)
{
    store(make("a", "h"));
    EXPECT_EQ(closed, Labels{"a"});
    EXPECT_EQ(drain("h"), Labels{});
}

TEST_F(CacheTest, RecordWithoutOriginIsClosed)
{
    fetchCacheSetLimits(5, 5);
    FetchConn *conn = make("bare", "h");
    fetchUrlFree(conn->origin);
    conn->origin = nullptr;
    store(conn);
    EXPECT_EQ(closed, Labels{"bare"});
}

// How many records of one host survive a run of stores under each setting.
TEST_F(CacheTest, LimitRules)
{
    struct Case {
        int total, per_host;
        int stores;
        Labels kept; // newest first
    } cases[] = {
        {-1, -1, 6, {"r5", "r4", "r3", "r2", "r1", "r0"}}, // unlimited
        {1, 3, 4, {"r3", "r2", "r1"}},                     // total raised to the per-host limit
        {3, 3, 4, {"r3", "r2", "r1"}},                     // the oldest goes
        {5, 0, 3, {"r2"}},                                 // per-host 0: only the newest stays
        {3, -1, 4, {"r3", "r2", "r1"}},                    // per-host unlimited, total still counts
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + "," + std::to_string(c.per_host));
        fetchCacheSetLimits(c.total, c.per_host);
        for (int i = 0; i < c.stores; i++)
            store(make("r" + std::to_string(i), "h"));
        EXPECT_EQ(drain("h"), c.kept);
        EXPECT_EQ(closed.size(), c.stores - c.kept.size());
        closed.clear();
    }
}

TEST_F(CacheTest, PerHostTrimLeavesOtherHostsAlone)
{
    fetchCacheSetLimits(10, 2);
    store(make("B1", "b"));
    store(make("A2", "a"));
    store(make("A1", "a")); // list: A1, A2, B1
    store(make("new", "a"));
    EXPECT_EQ(closed, Labels{"A2"});
    EXPECT_EQ(drain("a"), (Labels{"new", "A1"}));
    EXPECT_EQ(drain("b"), Labels{"B1"});
}

TEST_F(CacheTest, OverallLimitDropsOldestOfAnyHost)
{
    fetchCacheSetLimits(3, 3);
    store(make("x", "x"));
    store(make("y", "y"));
    store(make("z", "z"));
    store(make("w", "w"));
    EXPECT_EQ(closed, Labels{"x"});
    fetchCacheCloseAll();
    EXPECT_EQ(closed, (Labels{"x", "w", "z", "y"})); // close-all goes newest first
    EXPECT_EQ(drain("w"), Labels{});
}

TEST_F(CacheTest, TakeFromTheMiddleKeepsTheRestInOrder)
{
    fetchCacheSetLimits(-1, -1);
    store(make("d", "d"));
    store(make("c", "c"));
    store(make("b", "b"));
    store(make("a", "a")); // list: a, b, c, d
    EXPECT_EQ(drain("c"), Labels{"c"});
    fetchCacheCloseAll();
    EXPECT_EQ(closed, (Labels{"a", "b", "d"}));
}

TEST_F(CacheTest, KeyFieldsMustAllMatch)
{
    fetchCacheSetLimits(-1, -1);
    struct Case {
        const char *what;
        const char *scheme, *host, *user, *password;
        int port;
        bool match;
    } cases[] = {
        {"identical", "https", "Host.test", "u", "p", 443, true},
        {"other port", "https", "Host.test", "u", "p", 444, false},
        {"other scheme", "http", "Host.test", "u", "p", 443, false},
        {"host in other case", "https", "host.test", "u", "p", 443, false},
        {"other user", "https", "Host.test", "v", "p", 443, false},
        {"other password", "https", "Host.test", "u", "q", 443, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        store(make("entry", "Host.test", 0, 443, "https", "u", "p"));
        FetchUrl *url = fetchUrlMake(c.scheme, c.host, c.port, "/", c.user, c.password);
        FetchConn *got = fetch_cache_take(url, 0);
        fetchUrlFree(url);
        EXPECT_EQ(got != nullptr, c.match);
        if (got != nullptr)
            fetch_close(got);
        fetchCacheCloseAll();
    }
}

TEST_F(CacheTest, FamilyMatching)
{
    fetchCacheSetLimits(-1, -1);
    struct Case {
        int stored, asked;
        bool match;
    } cases[] = {
        {AF_INET, 0, true},         {0, AF_INET6, true},         {AF_INET, AF_INET, true},
        {AF_INET, AF_INET6, false}, {AF_INET6, AF_INET, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " asked " + std::to_string(c.asked));
        store(make("e", "h", c.stored));
        FetchUrl *url = fetchUrlMake("http", "h", 80, "/", nullptr, nullptr);
        FetchConn *got = fetch_cache_take(url, c.asked);
        fetchUrlFree(url);
        EXPECT_EQ(got != nullptr, c.match);
        if (got != nullptr)
            fetch_close(got);
        fetchCacheCloseAll();
    }
}

} // namespace

// SPDX-License-Identifier: MIT
// The connection cache: limits, trimming, matching and close-all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <cerrno>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/transport.h"
#include "net/cache.h"
#include "net/conn.h"
#include "support/fd_count.h"

using namespace orvfetch;

namespace {

using Labels = std::vector<std::string>;

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override { fds_before_ = orvtest::count_open_fds(); }
    void TearDown() override
    {
        fetchCacheCloseAll();
        fetchCacheSetLimits(0, 0);
        forget();
        EXPECT_EQ(orvtest::count_open_fds(), fds_before_);
    }

    // A record with a real descriptor and an origin, labelled for the log.
    static FetchConnPtr make(const std::string &label, const char *host, int family = 0, int port = 80,
                             const char *scheme = "http", const char *user = "", const char *password = "")
    {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        // The peer stays open and silent: an idle connection as the cache
        // expects it.
        records.push_back({label, fds[1], fds[0]});
        FetchConnPtr conn = fetch_conn_new(fds[0]);
        conn->origin.reset(fetchUrlMake(scheme, host, port, "/", user, password));
        conn->family = family;
        return conn;
    }

    // Hands conn back as a finished exchange does: the transport keeps it
    // in the cache when it may serve again.
    static void store(FetchConnPtr conn) { http_transport_return(std::move(conn), true, true); }

    // The records closed so far, in the order they were made: a closed
    // record's peer reads the end of the stream.
    static Labels closed()
    {
        Labels out;
        for (const Record &r : records) {
            // A record closed with bytes unread resets the connection.
            char byte;
            ssize_t n = recv(r.peer, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                out.push_back(r.label);
        }
        return out;
    }

    // Closes the far ends of the records made so far and forgets them.
    static void forget()
    {
        for (const Record &r : records)
            close(r.peer);
        records.clear();
    }

    // The label of a live record: the newest made with its descriptor (a
    // closed record's number may be reused).
    static std::string label_of(const FetchConn *conn)
    {
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (it->fd == conn->socket_fd)
                return it->label;
        return "?";
    }

    // Takes and closes everything for host, newest first, returning labels.
    static Labels drain(const char *host, int port = 80)
    {
        FetchUrl *url = fetchUrlMake("http", host, port, "/", nullptr, nullptr);
        Labels out;
        FetchRoute route{FETCH_ROUTE_DIRECT, url, nullptr};
        while (FetchConnPtr conn = fetch_cache_take(&route, 0))
            out.push_back(label_of(conn.get()));
        fetchUrlFree(url);
        return out;
    }

    struct Record {
        std::string label;
        int peer; // the far end, kept open and silent
        int fd;   // the record's own descriptor
    };
    static inline std::vector<Record> records;
    size_t fds_before_ = 0;
};


TEST_F(CacheTest, InitialLimitsCloseAtOnce)
{
    store(make("a", "h"));
    EXPECT_EQ(closed(), Labels{"a"});
    EXPECT_EQ(drain("h"), Labels{});
}

TEST_F(CacheTest, RecordWithoutOriginIsClosed)
{
    fetchCacheSetLimits(5, 5);
    FetchConnPtr conn = make("bare", "h");
    conn->origin.reset();
    store(std::move(conn));
    EXPECT_EQ(closed(), Labels{"bare"});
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
        EXPECT_EQ(closed().size(), c.stores - c.kept.size());
        EXPECT_EQ(drain("h"), c.kept);
        forget();
    }
}

TEST_F(CacheTest, PerHostTrimLeavesOtherHostsAlone)
{
    fetchCacheSetLimits(10, 2);
    store(make("B1", "b"));
    store(make("A2", "a"));
    store(make("A1", "a")); // list: A1, A2, B1
    store(make("new", "a"));
    EXPECT_EQ(closed(), Labels{"A2"});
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
    EXPECT_EQ(closed(), Labels{"x"});
    fetchCacheCloseAll();
    EXPECT_EQ(closed(), (Labels{"x", "y", "z", "w"})); // close-all closes every entry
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
    EXPECT_EQ(closed(), (Labels{"d", "c", "b", "a"})); // c was drained, the rest closed by close-all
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
        FetchRoute route{FETCH_ROUTE_DIRECT, url, nullptr};
        FetchConnPtr got = fetch_cache_take(&route, 0);
        fetchUrlFree(url);
        EXPECT_EQ(got != nullptr, c.match);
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
        FetchRoute route{FETCH_ROUTE_DIRECT, url, nullptr};
        FetchConnPtr got = fetch_cache_take(&route, c.asked);
        fetchUrlFree(url);
        EXPECT_EQ(got != nullptr, c.match);
        fetchCacheCloseAll();
    }
}

// A connection serves only requests that take the same way: direct to the
// origin, through a forwarding proxy (any origin), or through a tunnel to
// one origin over one proxy.
TEST_F(CacheTest, RouteMustMatch)
{
    fetchCacheSetLimits(-1, -1);
    FetchUrl *origin = fetchUrlMake("http", "origin.test", 80, "/", nullptr, nullptr);
    FetchUrl *other = fetchUrlMake("http", "other.test", 80, "/", nullptr, nullptr);
    FetchUrl *proxy = fetchUrlMake("http", "proxy.test", 3128, "/", "pu", "pp");
    FetchUrl *proxy2 = fetchUrlMake("http", "proxy.test", 3128, "/", "pu", "other");
    FetchUrl *secure = fetchUrlMake("https", "origin.test", 443, "/", nullptr, nullptr);

    // A stored record per route kind: what it was connected to.
    auto stored = [&](FetchRouteKind kind) {
        FetchConnPtr conn = make("entry", "x");
        conn->route_kind = kind;
        if (kind == FETCH_ROUTE_PROXY) {
            conn->origin.reset(fetchUrlCopy(proxy));
        } else if (kind == FETCH_ROUTE_TUNNEL) {
            conn->origin.reset(fetchUrlCopy(secure));
            conn->via.reset(fetchUrlCopy(proxy));
        } else {
            conn->origin.reset(fetchUrlCopy(origin));
        }
        return conn;
    };
    struct Case {
        const char *what;
        FetchRouteKind stored;
        FetchRoute asked;
        bool match;
    } cases[] = {
        {"direct, same origin", FETCH_ROUTE_DIRECT, {FETCH_ROUTE_DIRECT, origin, nullptr}, true},
        {"direct conn, proxied request", FETCH_ROUTE_DIRECT, {FETCH_ROUTE_PROXY, origin, proxy}, false},
        {"proxy conn, direct request", FETCH_ROUTE_PROXY, {FETCH_ROUTE_DIRECT, origin, nullptr}, false},
        {"proxy conn, any origin", FETCH_ROUTE_PROXY, {FETCH_ROUTE_PROXY, other, proxy}, true},
        {"proxy conn, other credentials", FETCH_ROUTE_PROXY, {FETCH_ROUTE_PROXY, origin, proxy2}, false},
        {"tunnel, same origin and proxy", FETCH_ROUTE_TUNNEL, {FETCH_ROUTE_TUNNEL, secure, proxy}, true},
        {"tunnel, other proxy", FETCH_ROUTE_TUNNEL, {FETCH_ROUTE_TUNNEL, secure, proxy2}, false},
        {"tunnel conn, direct https request", FETCH_ROUTE_TUNNEL, {FETCH_ROUTE_DIRECT, secure, nullptr},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        store(stored(c.stored));
        FetchConnPtr got = fetch_cache_take(&c.asked, 0);
        EXPECT_EQ(got != nullptr, c.match);
        fetchCacheCloseAll();
    }
    for (FetchUrl *u : {origin, other, proxy, proxy2, secure})
        fetchUrlFree(u);
}

// Bytes nobody asked for, or a peer that has gone, make a connection unfit
// for another exchange: it is neither kept nor handed out.
TEST_F(CacheTest, OnlyQuietConnectionsAreKeptAndTaken)
{
    fetchCacheSetLimits(-1, -1);
    FetchConnPtr stray = make("stray", "h");
    ASSERT_EQ(write(records.back().peer, "HTTP/1.1 200 OK\r\n", 17), 17);
    store(std::move(stray));
    EXPECT_EQ(closed(), Labels{"stray"});

    store(make("later", "h"));
    ASSERT_EQ(write(records.back().peer, "X", 1), 1); // arrives while the record is idle
    store(make("closed", "h"));
    // The peer leaves: shut down, not closed, so that the test still sees
    // the record's own close.
    shutdown(records.back().peer, SHUT_WR);
    store(make("good", "h"));
    EXPECT_EQ(closed(), Labels{"stray"});
    EXPECT_EQ(drain("h"), Labels{"good"}); // the other two are closed on the way
    EXPECT_EQ(closed(), (Labels{"stray", "later", "closed", "good"}));
}

} // namespace

namespace {

// Threads share the cache: each stores and takes back connections of its
// own host and of one host all share, while the limits trim the list.  A
// connection is handed to one taker only, and every record is closed once.
TEST(CacheThreads, StoreAndTakeFromManyThreads)
{
    const size_t fds_before = orvtest::count_open_fds();
    fetchCacheSetLimits(6, 3);
    constexpr int kThreads = 4, kRounds = 300;
    std::atomic<int> taken_twice{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &taken_twice] {
            std::string own = "host" + std::to_string(t);
            for (int round = 0; round < kRounds; round++) {
                const char *host = round % 2 == 0 ? own.c_str() : "shared";
                int fds[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
                    return;
                FetchConnPtr conn = fetch_conn_new(fds[0]);
                conn->origin.reset(fetchUrlMake("http", host, 80, "/", nullptr, nullptr));
                http_transport_return(std::move(conn), true, true);
                FetchUrl *url = fetchUrlMake("http", host, 80, "/", nullptr, nullptr);
                FetchRoute route{FETCH_ROUTE_DIRECT, url, nullptr};
                if (FetchConnPtr got = fetch_cache_take(&route, 0)) {
                    // Ours alone: nobody else closed or wrote to it meanwhile.
                    if (fcntl(got->socket_fd, F_GETFD) == -1)
                        taken_twice++;
                }
                fetchUrlFree(url);
                close(fds[1]);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    fetchCacheCloseAll();
    fetchCacheSetLimits(0, 0);
    EXPECT_EQ(taken_twice.load(), 0);
    EXPECT_EQ(orvtest::count_open_fds(), fds_before);
}

} // namespace

// SPDX-License-Identifier: MIT
// The last-error pair: lookups in the error tables and their end rows, the
// errno mapping, the 255-character bound, the diagnostic writer, and each
// thread's own copy of the pair.
#include <gtest/gtest.h>

#include <barrier>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <latch>
#include <netdb.h>
#include <string>
#include <thread>

#include "fetch/error.h"
#include "fetch/result.h"
#include "fetch/url_internal.h"
#include "support/scoped.h"

using namespace orvfetch;

namespace {

using orvtest::OutputCapture;

// The main thread's pair as the process started, read before any test can
// set it.  Both variables are constant-initialised, so this dynamic
// initialiser sees them untouched.
const int kStartCode = fetchLastErrCode;
const std::string kStartText = fetchLastErrString;

// Puts something recognisable into the pair so a test sees that it changed.
void scribble_on_last_error()
{
    fetchLastErrCode = -42;
    snprintf(fetchLastErrString, sizeof fetchLastErrString, "%s", "stale text");
}

TEST(LastError, StartsWithNoCategoryAndEmptyText)
{
    EXPECT_EQ(kStartCode, 0);
    EXPECT_EQ(kStartText, "");
}

// Programs built against the C header keep these numbers compiled in.
TEST(ErrorCategories, NumericValues)
{
    const int values[] = {FETCH_E_ABORT,  FETCH_E_AUTH,    FETCH_E_DOWN,    FETCH_E_EXISTS,
                          FETCH_E_FULL,   FETCH_E_INFO,    FETCH_E_MEMORY,  FETCH_E_MOVED,
                          FETCH_E_NETWORK, FETCH_E_OK,     FETCH_E_PROTO,   FETCH_E_RESOLV,
                          FETCH_E_SERVER, FETCH_E_TEMP,    FETCH_E_TIMEOUT, FETCH_E_UNAVAIL,
                          FETCH_E_UNKNOWN, FETCH_E_URL};
    for (int i = 0; i < 18; i++)
        EXPECT_EQ(values[i], i + 1);
    EXPECT_EQ(FETCH_E_UNCHANGED, 20);
}

// fetch_set_error: a listed number takes its own row, anything else the end
// row of that table (the end row's -1 included).
TEST(PublishedError, LooksUpTheRowOrFallsToTheEndRow)
{
    struct Case {
        const char *table_name;
        const FetchErrEntry *table;
        int number;
        int category;
        const char *text;
    };
    const Case cases[] = {
        {"url", url_errors, 1, FETCH_E_URL, "Malformed URL"},
        {"url", url_errors, FETCH_URL_LEAVES_HTTPS, FETCH_E_AUTH, "Redirect from https to another scheme refused"},
        {"url", url_errors, 50, FETCH_E_UNKNOWN, "Unknown parser error"},
        {"url", url_errors, -1, FETCH_E_UNKNOWN, "Unknown parser error"},
        {"resolver", resolver_errors, EAI_NONAME, FETCH_E_RESOLV, "No address record"},
        // A transient failure is the one a caller may retry.
        {"resolver", resolver_errors, EAI_AGAIN, FETCH_E_TEMP, "Transient resolver failure"},
        {"resolver", resolver_errors, EAI_MEMORY, FETCH_E_MEMORY, "Cannot allocate memory"},
        {"resolver", resolver_errors, EAI_SYSTEM, FETCH_E_UNKNOWN, "Unknown resolver error"},
        {"resolver", resolver_errors, 0, FETCH_E_UNKNOWN, "Unknown resolver error"},
        {"http", http_errors, 404, FETCH_E_UNAVAIL, "Not Found"},
        {"http", http_errors, 999, FETCH_E_PROTO, "Protocol error"},
        {"http", http_errors, 306, FETCH_E_UNKNOWN, "Unknown HTTP error"},
        {"http", http_errors, 418, FETCH_E_UNKNOWN, "Unknown HTTP error"},
        {"http", http_errors, -1, FETCH_E_UNKNOWN, "Unknown HTTP error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.table_name) + " " + std::to_string(c.number));
        const FetchErrEntry *row = fetch_find_error(c.table, c.number);
        EXPECT_EQ(row->category, c.category);
        EXPECT_STREQ(row->text, c.text);

        scribble_on_last_error();
        Status::from_table(c.table, c.number).publish();
        EXPECT_EQ(fetchLastErrCode, c.category);
        EXPECT_STREQ(fetchLastErrString, c.text);
    }
}

TEST(PublishedError, TakesTheFirstOfTwoEqualRows)
{
    const FetchErrEntry table[] = {
        {7, FETCH_E_TEMP, "first"},
        {7, FETCH_E_DOWN, "second"},
        {-1, FETCH_E_UNKNOWN, "end"},
    };
    Status::from_table(table, 7).publish();
    EXPECT_EQ(fetchLastErrCode, FETCH_E_TEMP);
    EXPECT_STREQ(fetchLastErrString, "first");
}

// A message longer than the text buffer is cut to 255 characters and a NUL.
TEST(PublishedError, CutsLongTextsTo255Characters)
{
    const std::string long_text = std::string(200, 'a') + std::string(200, 'b');
    const FetchErrEntry table[] = {
        {1, FETCH_E_SERVER, long_text.c_str()},
        {-1, FETCH_E_UNKNOWN, "end"},
    };
    // Poison the bytes past the bound to see that the NUL lands at 255.
    memset(fetchLastErrString, 'x', sizeof fetchLastErrString);
    Status::from_table(table, 1).publish();
    EXPECT_EQ(fetchLastErrCode, FETCH_E_SERVER);
    EXPECT_EQ(fetchLastErrString[255], '\0');
    EXPECT_EQ(std::string(fetchLastErrString), long_text.substr(0, 255));

    Status::failure(FETCH_E_PROTO, long_text.c_str()).publish();
    EXPECT_EQ(fetchLastErrCode, FETCH_E_PROTO);
    EXPECT_EQ(std::string(fetchLastErrString), long_text.substr(0, 255));

    const std::string exact(255, 'c');
    Status::failure(FETCH_E_PROTO, exact.c_str()).publish();
    EXPECT_EQ(std::string(fetchLastErrString), exact);
}

// The errno mapping, with strerror's text: the failures a transfer meets
// get their own categories; 0 is "success", unmapped numbers (EINVAL,
// numbers the platform does not know) are "unknown".
TEST(PublishedError, MapsErrnoToCategoryWithTheSystemText)
{
    struct Case {
        int err;
        int category;
    };
    const Case cases[] = {
        {0, FETCH_E_OK},
        {EACCES, FETCH_E_AUTH},
        {ENOENT, FETCH_E_UNAVAIL},
        {EAGAIN, FETCH_E_TEMP},
        {ENOMEM, FETCH_E_MEMORY},
        {ENOSPC, FETCH_E_FULL},
        {ENETUNREACH, FETCH_E_NETWORK},
        {ECONNRESET, FETCH_E_ABORT},
        {ETIMEDOUT, FETCH_E_TIMEOUT},
        {ECONNREFUSED, FETCH_E_DOWN},
        {EINVAL, FETCH_E_UNKNOWN},
        {9999, FETCH_E_UNKNOWN},
        {-3, FETCH_E_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("errno " + std::to_string(c.err));
        const std::string system_text = strerror(c.err);
        scribble_on_last_error();
        errno = c.err;
        Status::from_errno(errno).publish();
        EXPECT_EQ(fetchLastErrCode, c.category);
        EXPECT_EQ(std::string(fetchLastErrString), system_text);
        EXPECT_EQ(fetch_errno_category(c.err), c.category);
    }
}

// The public edge turns a result into the C shapes: success returns 0 or
// the handle and leaves the last error as it was; a failure publishes its
// pair and returns -1 or NULL, releasing nothing.
TEST(PublishedError, OnlyAFailureIsPublished)
{
    Status::failure(FETCH_E_TEMP, "earlier").publish();
    EXPECT_EQ(publish(Status()), 0);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_TEMP);
    EXPECT_STREQ(fetchLastErrString, "earlier");

    Status why = Status::failuref(FETCH_E_PROTO, "%s holds %d", "X", 3);
    EXPECT_FALSE(why.ok());
    EXPECT_EQ(why.sys_errno(), 0);
    EXPECT_EQ(publish(why), -1);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_PROTO);
    EXPECT_STREQ(fetchLastErrString, "X holds 3");
    EXPECT_EQ(Status::from_errno(ETIMEDOUT).sys_errno(), ETIMEDOUT);

    FetchUrl *url = publish(url_make("http", "h", 0, "/", nullptr, nullptr));
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(fetchLastErrString, "X holds 3");
    fetchUrlFree(url);
    EXPECT_EQ(publish(url_make("http", "h", 70000, "/", nullptr, nullptr)), nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_URL);
    EXPECT_STREQ(fetchLastErrString, "Invalid server port");
}

TEST(Warn, WritesOneLineWithoutPrefix)
{
    struct Case {
        const char *expected;
        void (*emit)();
    };
    const Case cases[] = {
        {"looking up example.org\n", [] { fetch_warn("looking up %s", "example.org"); }},
        {"port 8080 of 3 tries\n", [] { fetch_warn("port %d of %u tries", 8080, 3u); }},
        {"\n", [] { fetch_warn("%s", ""); }},
        {"100%\n", [] { fetch_warn("100%%"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        OutputCapture capture(2);
        c.emit();
        EXPECT_EQ(capture.text(), c.expected);
    }
}

TEST(Warn, LeavesTheLastErrorAlone)
{
    Status::from_table(http_errors, 404).publish();
    OutputCapture capture(2);
    fetch_warn("something %s", "verbose");
    EXPECT_EQ(capture.text(), "something verbose\n");
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNAVAIL);
    EXPECT_STREQ(fetchLastErrString, "Not Found");
}

// Two threads failing through the public interface with different pairs.
// The threads report what they saw and the main thread checks it.
class PerThreadLastError : public ::testing::Test {
protected:
    struct Failure {
        std::function<bool()> call; // true when the call returned its failure value
        int code;
        std::string text;
    };

    // How often a thread found a pair other than its own after its failure,
    // and the first such pair.
    struct Seen {
        int wrong = 0;
        std::string first;
    };

    static Failure bad_port()
    {
        return {[] {
                    FetchUrl *u = fetchUrlParse("http://host:65536/");
                    fetchUrlFree(u);
                    return u == nullptr;
                },
                FETCH_E_URL, "Invalid server port"};
    }

    Failure missing_file() const
    {
        return {[url = "file://" + dir_.path() + "/missing"] {
                    FetchStream *s = fetchGetStr(url.c_str(), nullptr, nullptr);
                    fetchStreamClose(s);
                    return s == nullptr;
                },
                FETCH_E_UNAVAIL, strerror(ENOENT)};
    }

    // Reads the calling thread's pair right after its failure.
    static void check(const Failure &f, Seen &seen)
    {
        if (fetchLastErrCode == f.code && f.text == fetchLastErrString)
            return;
        if (seen.wrong++ == 0)
            seen.first = std::to_string(fetchLastErrCode) + " \"" + fetchLastErrString + "\"";
    }

    orvtest::TempDir dir_;
};

// Thread 0 fails, then thread 1 fails while thread 0 has not yet read its
// pair; each must still read its own, and the main thread, which called
// nothing meanwhile, its own too.  A new thread starts with an empty pair.
TEST_F(PerThreadLastError, EachThreadReadsItsOwnAfterAnotherFailed)
{
    scribble_on_last_error();
    const Failure failures[2] = {bad_port(), missing_file()};
    Seen seen[2];
    bool failed[2] = {};
    bool started_empty[2] = {};
    std::barrier step(2);
    auto run = [&](int me) {
        started_empty[me] = fetchLastErrCode == 0 && fetchLastErrString[0] == '\0';
        for (int turn = 0; turn < 2; turn++) {
            if (turn == me)
                failed[me] = failures[me].call();
            step.arrive_and_wait();
        }
        check(failures[me], seen[me]);
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();

    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(failures[i].text);
        EXPECT_TRUE(started_empty[i]);
        EXPECT_TRUE(failed[i]);
        EXPECT_EQ(seen[i].wrong, 0) << "read " << seen[i].first;
    }
    EXPECT_EQ(fetchLastErrCode, -42);
    EXPECT_STREQ(fetchLastErrString, "stale text");
}

// Both threads fail at the same time, over and over; after each failure a
// thread reads its pair several times, giving the other thread's failures
// time to land, and must find its own every time.
TEST_F(PerThreadLastError, ConcurrentFailuresEachReadTheirOwn)
{
    constexpr int kRounds = 2000;
    constexpr int kReads = 10;
    const Failure failures[2] = {bad_port(), missing_file()};
    Seen seen[2];
    int failed[2] = {};
    std::latch start(2);
    auto run = [&](int me) {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; round++) {
            failed[me] += failures[me].call() ? 1 : 0;
            for (int read = 0; read < kReads; read++) {
                check(failures[me], seen[me]);
                std::this_thread::yield();
            }
        }
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();

    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(failures[i].text);
        EXPECT_EQ(failed[i], kRounds);
        EXPECT_EQ(seen[i].wrong, 0) << "first read " << seen[i].first;
    }
}

} // namespace

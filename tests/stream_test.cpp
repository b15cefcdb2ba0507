// SPDX-License-Identifier: MIT
// Streams and the entry points' dispatch by scheme.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <fetch/fetch.h>

#include "support/handles.h"

namespace {

// Puts something recognisable into the pair so a test sees whether it changed.
void scribble_on_last_error()
{
    fetchLastErrCode = -42;
    snprintf(fetchLastErrString, sizeof fetchLastErrString, "%s", "stale text");
}

// Records every callback a stream makes.
struct Probe {
    int reads = 0;
    int writes = 0;
    int closes = 0;
    void *last_buf = nullptr;
    size_t last_len = 0;
    ssize_t result = 0; // what read and write return
};

ssize_t probe_read(void *context, void *buf, size_t len)
{
    Probe *p = static_cast<Probe *>(context);
    p->reads++;
    p->last_buf = buf;
    p->last_len = len;
    if (p->result > 0)
        memset(buf, 'r', static_cast<size_t>(p->result));
    return p->result;
}

ssize_t probe_write(void *context, const void *buf, size_t len)
{
    Probe *p = static_cast<Probe *>(context);
    p->writes++;
    p->last_buf = const_cast<void *>(buf);
    p->last_len = len;
    return p->result;
}

int probe_close(void *context)
{
    static_cast<Probe *>(context)->closes++;
    return -1; // a failing close is not reported
}

TEST(Stream, OpenStoresContextAndCallbacks)
{
    Probe probe;
    FetchStream *s = fetchStreamOpen(&probe, probe_read, probe_write, probe_close);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->context, &probe);
    EXPECT_EQ(s->read, probe_read);
    EXPECT_EQ(s->write, probe_write);
    EXPECT_EQ(s->close, probe_close);
    fetchStreamClose(s);
    EXPECT_EQ(probe.closes, 1);
}

// Read and write pass the context, buffer and count through and return the
// callback's result unchanged, negative ones included; they never touch the
// last error.
TEST(Stream, CallsPassThroughUnchanged)
{
    const ssize_t results[] = {5, 0, -1, -7};
    for (ssize_t result : results) {
        SCOPED_TRACE(result);
        Probe probe;
        probe.result = result;
        FetchStream *s = fetchStreamOpen(&probe, probe_read, probe_write, probe_close);
        ASSERT_NE(s, nullptr);
        char buf[16] = {};
        scribble_on_last_error();
        EXPECT_EQ(fetchStreamRead(s, buf, sizeof buf), result);
        EXPECT_EQ(probe.last_buf, buf);
        EXPECT_EQ(probe.last_len, sizeof buf);
        EXPECT_EQ(fetchStreamWrite(s, buf + 1, 3), result);
        EXPECT_EQ(probe.last_buf, buf + 1);
        EXPECT_EQ(probe.last_len, 3u);
        EXPECT_EQ(probe.reads, 1);
        EXPECT_EQ(probe.writes, 1);
        EXPECT_EQ(fetchLastErrCode, -42);
        EXPECT_STREQ(fetchLastErrString, "stale text");
        fetchStreamClose(s);
        EXPECT_EQ(probe.closes, 1);
    }
}

TEST(Stream, AbsentCallbacksFailWithoutCallingTheOthers)
{
    Probe probe;
    probe.result = 4;
    char buf[8];
    memset(buf, 'x', sizeof buf);

    FetchStream *write_only = fetchStreamOpen(&probe, nullptr, probe_write, probe_close);
    ASSERT_NE(write_only, nullptr);
    EXPECT_EQ(fetchStreamRead(write_only, buf, sizeof buf), -1);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x'));
    EXPECT_EQ(probe.writes, 0);
    fetchStreamClose(write_only);

    FetchStream *read_only = fetchStreamOpen(&probe, probe_read, nullptr, probe_close);
    ASSERT_NE(read_only, nullptr);
    EXPECT_EQ(fetchStreamWrite(read_only, buf, sizeof buf), -1);
    EXPECT_EQ(probe.reads, 0);
    fetchStreamClose(read_only);

    EXPECT_EQ(probe.closes, 2);
}

// Without a close callback only the stream object goes (the sanitizer build
// would report it if it leaked); the context stays the caller's.
TEST(Stream, CloseWithoutCallbackFreesOnlyTheStream)
{
    Probe probe;
    FetchStream *s = fetchStreamOpen(&probe, probe_read, probe_write, nullptr);
    ASSERT_NE(s, nullptr);
    fetchStreamClose(s);
    EXPECT_EQ(probe.closes, 0);

    FetchStream *bare = fetchStreamOpen(nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    char c;
    EXPECT_EQ(fetchStreamRead(bare, &c, 1), -1);
    EXPECT_EQ(fetchStreamWrite(bare, &c, 1), -1);
    fetchStreamClose(bare);
}

// Callbacks written in C++ that throw, as a caller's own might.
ssize_t throwing_read(void *, void *, size_t) { throw std::bad_alloc(); }
ssize_t throwing_write(void *, const void *, size_t) { throw std::length_error("too long"); }
int throwing_close(void *context)
{
    static_cast<Probe *>(context)->closes++;
    throw std::bad_alloc();
}

// No exception leaves a stream call, whatever its callback throws: a read
// or write fails as if out of memory, and a close still frees the stream
// (the sanitizer build would report it if it leaked).
TEST(Stream, ExceptionsOfCallbacksStopAtTheCall)
{
    Probe probe;
    FetchStream *s = fetchStreamOpen(&probe, throwing_read, throwing_write, throwing_close);
    ASSERT_NE(s, nullptr);
    char c = 'x';
    scribble_on_last_error();
    EXPECT_EQ(fetchStreamRead(s, &c, 1), -1);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_MEMORY);
    EXPECT_STREQ(fetchLastErrString, strerror(ENOMEM));
    scribble_on_last_error();
    EXPECT_EQ(fetchStreamWrite(s, &c, 1), -1);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_MEMORY);
    fetchStreamClose(s);
    EXPECT_EQ(probe.closes, 1);
}

using orvtest::UrlPtr;

// The record-level operations, each reduced to "did it fail".
struct Operation {
    const char *name;
    bool (*fails)(FetchUrl *url, FetchUrlInfo *info);
    bool resets_info;
};

const Operation kOperations[] = {
    {"fetchGet", [](FetchUrl *u, FetchUrlInfo *i) { return fetchGet(u, i, nullptr) == nullptr; },
     true},
    {"fetchGetSimple",
     [](FetchUrl *u, FetchUrlInfo *) { return fetchGetSimple(u, nullptr) == nullptr; }, false},
    {"fetchPut", [](FetchUrl *u, FetchUrlInfo *) { return fetchPut(u, "a") == nullptr; }, false},
    {"fetchStat", [](FetchUrl *u, FetchUrlInfo *i) { return fetchStat(u, i, nullptr) == -1; },
     true},
    {"fetchList",
     [](FetchUrl *u, FetchUrlInfo *) {
         FetchUrlList list;
         fetchUrlListInit(&list);
         bool failed = fetchList(&list, u, nullptr, nullptr) == -1;
         EXPECT_EQ(list.count, 0u);
         fetchUrlListFree(&list);
         return failed;
     },
     false},
};

// A record with a scheme outside the table fails in every operation with
// "Invalid URL scheme"; get and stat have reset the info record anyway.
TEST(Dispatch, UnsupportedSchemeFailsAndStillResetsInfo)
{
    const char *schemes[] = {"ftp", "", "files", "htt", "gopher"};
    for (const char *scheme : schemes) {
        for (const Operation &op : kOperations) {
            SCOPED_TRACE(std::string(op.name) + " scheme '" + scheme + "'");
            UrlPtr u(fetchUrlMake(scheme, "example.org", 0, "/x", nullptr, nullptr));
            ASSERT_NE(u, nullptr);
            FetchUrlInfo info{123, 456, 789};
            scribble_on_last_error();
            EXPECT_TRUE(op.fails(u.get(), &info));
            EXPECT_EQ(fetchLastErrCode, FETCH_E_URL);
            EXPECT_STREQ(fetchLastErrString, "Invalid URL scheme");
            if (op.resets_info) {
                EXPECT_EQ(info.size, -1);
                EXPECT_EQ(info.atime, 0);
                EXPECT_EQ(info.mtime, 0);
            } else {
                EXPECT_EQ(info.size, 123);
            }
        }
    }
}

// A string that does not parse fails with the parser's error and leaves the
// caller's info record exactly as it was.
TEST(Dispatch, UnparsableStringLeavesInfoUntouched)
{
    struct Case {
        const char *url;
        const char *error;
    };
    const Case cases[] = {
        {"HTTP://example.org/", "Invalid URL scheme"},
        {"ftp://example.org/", "Invalid URL scheme"},
        {"http:/example.org/", "Malformed URL"},
        {"file://host/x", "Malformed URL"},
        {"http://example.org:8o/", "Invalid server port"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        FetchUrlInfo info{123, 456, 789};
        FetchUrlList list;
        fetchUrlListInit(&list);

        scribble_on_last_error();
        EXPECT_EQ(fetchGetStr(c.url, &info, nullptr), nullptr);
        EXPECT_STREQ(fetchLastErrString, c.error);
        scribble_on_last_error();
        EXPECT_EQ(fetchStatStr(c.url, &info, nullptr), -1);
        EXPECT_STREQ(fetchLastErrString, c.error);
        scribble_on_last_error();
        EXPECT_EQ(fetchGetStrSimple(c.url, nullptr), nullptr);
        EXPECT_STREQ(fetchLastErrString, c.error);
        scribble_on_last_error();
        EXPECT_EQ(fetchPutStr(c.url, nullptr), nullptr);
        EXPECT_STREQ(fetchLastErrString, c.error);
        scribble_on_last_error();
        EXPECT_EQ(fetchListStr(&list, c.url, nullptr, nullptr), -1);
        EXPECT_STREQ(fetchLastErrString, c.error);
        EXPECT_EQ(fetchLastErrCode, FETCH_E_URL);

        EXPECT_EQ(info.size, 123);
        EXPECT_EQ(info.atime, 456);
        EXPECT_EQ(info.mtime, 789);
        EXPECT_EQ(list.count, 0u);
        fetchUrlListFree(&list);
    }
}

// A temporary directory holding one small file, removed afterwards.
class LocalFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *base = getenv("TMPDIR");
        dir_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/stream_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        path_ = dir_ + "/data.txt";
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, kContent, strlen(kContent)), static_cast<ssize_t>(strlen(kContent)));
        close(fd);
    }
    void TearDown() override
    {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    static std::string read_all(FetchStream *s)
    {
        std::string out;
        char buf[64];
        ssize_t n;
        while ((n = fetchStreamRead(s, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(n, 0);
        return out;
    }

    static constexpr const char *kContent = "hello, stream\n";
    std::string dir_;
    std::string path_;
};

// The scheme comparison ignores case: a record built with "FILE" or "File"
// reaches the file scheme like "file" does.
TEST_F(LocalFile, SchemeOfARecordMatchesInAnyCase)
{
    const char *schemes[] = {"file", "FILE", "File", "fIlE"};
    for (const char *scheme : schemes) {
        SCOPED_TRACE(scheme);
        UrlPtr u(fetchUrlMake(scheme, nullptr, 0, path_.c_str(), nullptr, nullptr));
        ASSERT_NE(u, nullptr);

        FetchUrlInfo info{123, 456, 789};
        FetchStream *s = fetchGet(u.get(), &info, nullptr);
        ASSERT_NE(s, nullptr) << fetchLastErrString;
        EXPECT_EQ(info.size, static_cast<int64_t>(strlen(kContent)));
        EXPECT_GT(info.mtime, 0);
        EXPECT_EQ(read_all(s), kContent);
        fetchStreamClose(s);

        FetchUrlInfo st{123, 456, 789};
        EXPECT_EQ(fetchStat(u.get(), &st, nullptr), 0) << fetchLastErrString;
        EXPECT_EQ(st.size, static_cast<int64_t>(strlen(kContent)));

        FetchStream *simple = fetchGetSimple(u.get(), nullptr);
        ASSERT_NE(simple, nullptr) << fetchLastErrString;
        EXPECT_EQ(read_all(simple), kContent);
        fetchStreamClose(simple);
    }
}

// The string-level get frees its parsed record before the caller reads: the
// stream must stand on its own (the sanitizer build catches a dangling use).
TEST_F(LocalFile, StringLevelGetOutlivesItsParsedRecord)
{
    const std::string urls[] = {path_, "file://" + path_};
    for (const std::string &url : urls) {
        SCOPED_TRACE(url);
        FetchUrlInfo info{123, 456, 789};
        FetchStream *s = fetchGetStr(url.c_str(), &info, nullptr);
        ASSERT_NE(s, nullptr) << fetchLastErrString;
        EXPECT_EQ(info.size, static_cast<int64_t>(strlen(kContent)));
        EXPECT_EQ(read_all(s), kContent);
        fetchStreamClose(s);

        FetchStream *simple = fetchGetStrSimple(url.c_str(), nullptr);
        ASSERT_NE(simple, nullptr) << fetchLastErrString;
        EXPECT_EQ(read_all(simple), kContent);
        fetchStreamClose(simple);

        FetchUrlInfo st{};
        EXPECT_EQ(fetchStatStr(url.c_str(), &st, nullptr), 0) << fetchLastErrString;
        EXPECT_EQ(st.size, static_cast<int64_t>(strlen(kContent)));
    }
}

// A failure inside the scheme reaches the caller with the scheme's error.
TEST_F(LocalFile, SchemeFailuresPassThrough)
{
    std::string missing = dir_ + "/missing";
    FetchUrlInfo info{123, 456, 789};
    scribble_on_last_error();
    EXPECT_EQ(fetchGetStr(missing.c_str(), &info, nullptr), nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNAVAIL);
    EXPECT_STREQ(fetchLastErrString, strerror(ENOENT));
    EXPECT_EQ(info.size, -1);
    EXPECT_EQ(info.atime, 0);
    EXPECT_EQ(info.mtime, 0);
}

} // namespace

// SPDX-License-Identifier: MIT
// The file scheme, through the public entry points, in a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fetch/fetch.h"
#include "file/file.h"
#include "support/fd_count.h"
#include "support/handles.h"
#include "support/scoped.h"

using namespace orvfetch;

namespace fs = std::filesystem;

namespace {

using orvtest::UrlPtr;
using orvtest::StreamPtr;

// Reads in binary mode, so the zero bytes left by a hole (see the put cases) come back as part of
// the string.
std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates before writing, so each put case in the loop below starts from the same ten bytes.
void spit(const fs::path &p, const std::string &content)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Reads a stream to its end in small pieces; fails the test on a read error.
std::string read_all(FetchStream *s)
{
    std::string out;
    // Seven bytes is smaller than the test files, so one call makes several reads. For example,
    // the 15-byte file is read as 7, 7 and 1 bytes, then 0 ends the loop.
    char buf[7];
    for (;;) {
        ssize_t n = fetchStreamRead(s, buf, sizeof buf);
        // A negative count fails the test with the system's reason. The loop still returns
        // whatever was read before it.
        EXPECT_GE(n, 0) << strerror(errno);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

void write_all(FetchStream *s, const std::string &data)
{
    // ASSERT_EQ in a void helper leaves only this helper. A short write fails the test, but the
    // caller goes on.
    ASSERT_EQ(fetchStreamWrite(s, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

class FileScheme : public ::testing::Test {
protected:
    fs::path path(const std::string &name) const { return dir_ / name; }
    // A "file:" URL for a name that needs no quoting.
    std::string url(const std::string &name) const { return "file://" + path(name).string(); }

    // Sets both times of a file to t.
    void set_times(const fs::path &p, time_t atime, time_t mtime)
    {
        // The first entry is the access time and the second the modification time. Whole seconds
        // with zero nanoseconds compare exactly with the second-based info fields.
        timespec times[2] = {{atime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }

    // tmp_ is declared before dir_, so it is constructed first and dir_ can copy its path.
    orvtest::TempDir tmp_;
    const fs::path dir_{tmp_.path()};
};

// The file is read back at several offsets. The offset is set on the parsed URL record. For
// example, offset 10 of the 15-byte file yields "klmno", and offsets 15 and 40 both yield an empty
// stream rather than an error.
TEST_F(FileScheme, GetStartsAtTheOffsetAndReadsToTheEnd)
{
    spit(path("f"), "abcdefghijklmno");
    struct Case {
        int64_t offset;
        int64_t length;
        const char *content;
    };
    // The length is not used: a file stream always reads to the end.
    const Case cases[] = {{0, 0, "abcdefghijklmno"}, {10, 0, "klmno"}, {10, 2, "klmno"},
                          {15, 0, ""},               {40, 0, ""}};
    for (const Case &c : cases) {
        UrlPtr u(fetchUrlParse(url("f").c_str()));
        u->offset = c.offset;
        u->length = c.length;
        StreamPtr s(fetchGet(u.get(), nullptr, nullptr));
        ASSERT_NE(s, nullptr) << fetchLastErrString;
        EXPECT_EQ(read_all(s.get()), c.content) << "offset " << c.offset;
        char b;
        // After the end, a further read still returns 0 rather than a negative count.
        EXPECT_EQ(fetchStreamRead(s.get(), &b, 1), 0);
    }
}

TEST_F(FileScheme, NegativeOffsetFailsWithTheSystemText)
{
    spit(path("f"), "abc");
    UrlPtr u(fetchUrlParse(url("f").c_str()));
    // A negative offset is rejected by both get and put with FETCH_E_UNKNOWN and the EINVAL text,
    // before any stream exists.
    u->offset = -1;
    EXPECT_EQ(fetchGet(u.get(), nullptr, nullptr), nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNKNOWN);
    EXPECT_STREQ(fetchLastErrString, strerror(EINVAL));
    EXPECT_EQ(fetchPut(u.get(), nullptr), nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNKNOWN);
}

TEST_F(FileScheme, GetFillsInfoFromTheFile)
{
    spit(path("f"), "0123456789");
    set_times(path("f"), 1000000000, 1200000000);
    // Zero-initialised, so nonzero values afterwards can only have come from the file.
    FetchUrlInfo info{};
    StreamPtr s(fetchGetStr(url("f").c_str(), &info, nullptr));
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    EXPECT_EQ(info.size, 10);
    EXPECT_EQ(info.atime, 1000000000);
    EXPECT_EQ(info.mtime, 1200000000);
}

TEST_F(FileScheme, ConditionalGetIsRefusedUnlessTheFileIsNewer)
{
    const time_t mtime = 1300000000;
    spit(path("f"), "data");
    set_times(path("f"), mtime, mtime);
    struct Case {
        int64_t last_modified;
        const char *flags;
        bool with_info;
        bool unchanged;
    };
    const Case cases[] = {
        {mtime, "i", true, true},       {mtime + 1, "i", true, true},
        {mtime, "i", false, true},      {mtime, "vid", false, true},
        {mtime - 1, "i", true, false},  {0, "i", true, false},
        {-1, "i", false, false},        {mtime, nullptr, true, false},
        {mtime + 1, "v", false, false},
    };
    // A stream is refused only when the flags contain "i" and last_modified is at or after the
    // file's mtime, with or without an info record. For example, mtime-1 with "i" still reads
    // "data", and null flags read even at an equal time.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "last_modified " << c.last_modified << " flags "
                                        << (c.flags ? c.flags : "(null)") << " info "
                                        << c.with_info);
        UrlPtr u(fetchUrlParse(url("f").c_str()));
        u->last_modified = c.last_modified;
        FetchUrlInfo info{};
        // Cleared so that FETCH_E_UNCHANGED is shown to come from this call and not from the
        // previous case.
        fetchLastErrCode = 0;
        StreamPtr s(fetchGet(u.get(), c.with_info ? &info : nullptr, c.flags));
        if (c.unchanged) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(fetchLastErrCode, FETCH_E_UNCHANGED);
            EXPECT_STREQ(fetchLastErrString, "Unchanged");
        } else {
            ASSERT_NE(s, nullptr) << fetchLastErrString;
            EXPECT_EQ(read_all(s.get()), "data");
        }
        // Info is filled even when the get is refused as unchanged, as the first two cases show.
        if (c.with_info) {
            EXPECT_EQ(info.mtime, mtime);
        }
    }
}

TEST_F(FileScheme, PutNeverCreatesAFile)
{
    // A put to a missing file fails with ENOENT as unavailable. The append flag "a" does not
    // create it either, so no file appears.
    EXPECT_EQ(fetchPutStr(url("absent").c_str(), nullptr), nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNAVAIL);
    EXPECT_STREQ(fetchLastErrString, strerror(ENOENT));
    EXPECT_EQ(fetchPutStr(url("absent").c_str(), "a"), nullptr);
    EXPECT_FALSE(fs::exists(path("absent")));
}

TEST_F(FileScheme, PutOverwritesInPlaceOrAppends)
{
    struct Case {
        int64_t offset;
        const char *flags;
        std::string result;
    };
    const Case cases[] = {
        {0, nullptr, "ab23456789"}, // no truncation: later bytes stay
        {4, nullptr, "0123ab6789"},
        {9, "", "012345678ab"},
        {12, nullptr, std::string("0123456789\0\0ab", 14)}, // a hole before the data
        {0, "a", "0123456789ab"},
        {2, "va", "0123456789ab"}, // appending ignores the offset
    };
    // Offset 12 on a 10-byte file writes past the end, leaving bytes 10 and 11 as zeros, 14 bytes
    // in all. Any flag string with "a" writes at the end whatever the offset.
    for (const Case &c : cases) {
        spit(path("f"), "0123456789");
        UrlPtr u(fetchUrlParse(url("f").c_str()));
        u->offset = c.offset;
        {
            // The stream lives in an inner block so that it is closed before the file is read
            // back.
            StreamPtr s(fetchPut(u.get(), c.flags));
            ASSERT_NE(s, nullptr) << fetchLastErrString;
            write_all(s.get(), "ab");
        }
        EXPECT_EQ(slurp(path("f")), c.result) << "offset " << c.offset;
    }
}

TEST_F(FileScheme, PutToADirectoryIsUnavailable)
{
    fs::create_directory(path("d"));
    // Opening a directory for writing fails with EISDIR, reported as unavailable.
    EXPECT_EQ(fetchPutStr(url("d").c_str(), nullptr), nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNAVAIL);
    EXPECT_STREQ(fetchLastErrString, strerror(EISDIR));
}

// A get of a directory opens, and its first read fails like any stream
// read: negative, with the system's reason as the last error.
TEST_F(FileScheme, FailedStreamReadSetsTheLastError)
{
    fs::create_directory(path("d"));
    // Unlike a put, a get opens a directory without error; the failure comes only at the first
    // read.
    StreamPtr s(fetchGetStr(url("d").c_str(), nullptr, nullptr));
    ASSERT_NE(s, nullptr) << fetchLastErrString;
    char b;
    EXPECT_LT(fetchStreamRead(s.get(), &b, 1), 0);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNAVAIL);
    EXPECT_STREQ(fetchLastErrString, strerror(EISDIR));
}

TEST_F(FileScheme, PermissionDeniedIsAnAuthorizationFailure)
{
    spit(path("f"), "x");
    // Clears every permission bit so that an unprivileged open is refused.
    fs::permissions(path("f"), fs::perms::none);
    // Permissions do not bind root: try as an unprivileged user in a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // setgid must come before setuid, because after dropping the user ID the group can no
        // longer be changed. Exit 100 means the privileges could not be dropped.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(100);
        FetchStream *s = fetchGetStr(url("f").c_str(), nullptr, nullptr);
        // _exit skips atexit handlers and static destructors, so the child does not run the
        // parent's test teardown. Exit 101 means the get unexpectedly succeeded; otherwise the
        // status carries the error code.
        _exit(s == nullptr ? fetchLastErrCode : 101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The parent sees the child's error code only through its exit status, which must equal
    // FETCH_E_AUTH.
    EXPECT_EQ(WEXITSTATUS(status), FETCH_E_AUTH);
}

TEST_F(FileScheme, StatOfAMissingFileLeavesInfoReset)
{
    // Preset to nonzero values so that the test shows a failed stat resets them: size -1 and both
    // times 0.
    FetchUrlInfo info{123, 456, 789};
    EXPECT_EQ(fetchStatStr(url("absent").c_str(), &info, nullptr), -1);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNAVAIL);
    EXPECT_STREQ(fetchLastErrString, strerror(ENOENT));
    EXPECT_EQ(info.size, -1);
    EXPECT_EQ(info.atime, 0);
    EXPECT_EQ(info.mtime, 0);
}

TEST_F(FileScheme, StatReportsSizeAndTimes)
{
    spit(path("f"), std::string(1234, 'x'));
    set_times(path("f"), 1100000000, 1400000000);
    FetchUrlInfo info{};
    ASSERT_EQ(fetchStatStr(url("f").c_str(), &info, nullptr), 0) << fetchLastErrString;
    EXPECT_EQ(info.size, 1234);
    EXPECT_EQ(info.atime, 1100000000);
    EXPECT_EQ(info.mtime, 1400000000);

    // Without an info record the file is still examined.
    UrlPtr u(fetchUrlParse(url("f").c_str()));
    // With a null info record, only the return value shows whether the file exists: 0 when found,
    // -1 when absent.
    EXPECT_EQ(fetchStatFile(u.get(), nullptr, nullptr), 0);
    UrlPtr missing(fetchUrlParse(url("absent").c_str()));
    EXPECT_EQ(fetchStatFile(missing.get(), nullptr, nullptr), -1);
}

TEST_F(FileScheme, DocumentIsDecodedIntoThePath)
{
    spit(path("a b%c"), "spaced");
    spit(path("x#y"), "hashed");
    spit(path("q"), "query");
    spit(path("star*"), "starred");
    spit(path("100%"), "percent");
    const std::string d = dir_.string();
    struct Case {
        std::string url;
        const char *content;
    };
    const Case cases[] = {
        {d + "/a b%c", "spaced"},                  // bare path: space and "%" are quoted
        {"file://" + d + "/a%20b%25c", "spaced"},  // URL: already quoted
        {"file://" + d + "/a%20b%25%63", "spaced"},
        {"file://" + d + "/star%2a", "starred"},   // hex digits in either case
        {"file://" + d + "/star%2A", "starred"},
        {"file://" + d + "/x#y", "hashed"},        // "#" is quoted, so part of the name
        {"file://" + d + "/q?name=v", "query"},    // "?" ends the path
        {d + "/100%", "percent"},
        {"file://" + d + "/100%", "percent"},      // a "%" without digits stays
    };
    // Percent escapes are hex byte values. For example, %20 is a space, %25 is "%" and %63 is "c",
    // so "a%20b%25%63" names the file "a b%c". A "%" not followed by two hex digits is kept as a
    // literal character.
    for (const Case &c : cases) {
        StreamPtr s(fetchGetStrSimple(c.url.c_str(), nullptr));
        ASSERT_NE(s, nullptr) << c.url << ": " << fetchLastErrString;
        EXPECT_EQ(read_all(s.get()), c.content) << c.url;
    }
}

// Six regular files and a directory named sub.gz are laid out for the listing tests. list_ is
// initialised in SetUp and freed in TearDown.
class FileListing : public FileScheme {
protected:
    void SetUp() override
    {
        FileScheme::SetUp();
        // Each file's content is its own name, which the listing tests do not read.
        for (const char *name : {"a.gz", "b.txt", "c d.gz", "p%q", ".hidden.gz", "x.gz.bak"})
            spit(path(name), name);
        fs::create_directory(path("sub.gz"));
        fetchUrlListInit(&list_);
    }
    void TearDown() override
    {
        fetchUrlListFree(&list_);
        FileScheme::TearDown();
    }

    std::vector<std::string> documents() const
    {
        std::vector<std::string> out;
        // Sorted so the comparisons do not depend on the order the directory is read in.
        for (size_t i = 0; i < list_.count; i++)
            out.emplace_back(list_.entries[i].document);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Expected names are given already URL-quoted (for example "c%20d.gz"). Each is prefixed with
    // the directory path and sorted to match documents().
    std::vector<std::string> expect(std::vector<std::string> names) const
    {
        for (std::string &n : names)
            n = dir_.string() + "/" + n;
        std::sort(names.begin(), names.end());
        return names;
    }

    FetchUrlList list_;
};

TEST_F(FileListing, WithoutAPatternEveryEntryButDotAndDotDot)
{
    // url("") ends in "/", because appending an empty name to a path leaves a trailing separator,
    // so it names the directory itself.
    ASSERT_EQ(fetchListStr(&list_, url("").c_str(), nullptr, nullptr), 0) << fetchLastErrString;
    EXPECT_EQ(documents(),
              expect({"a.gz", "b.txt", "c%20d.gz", "p%25q", ".hidden.gz", "x.gz.bak", "sub.gz"}));
    // Every entry is a file URL with last_modified -1, including the subdirectory.
    for (size_t i = 0; i < list_.count; i++) {
        EXPECT_STREQ(list_.entries[i].scheme, "file");
        EXPECT_EQ(list_.entries[i].last_modified, -1);
    }
}

TEST_F(FileListing, PatternSelectsByNameWithNoSpecialDot)
{
    struct Case {
        const char *pattern;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"*.gz", {"a.gz", "c%20d.gz", ".hidden.gz", "sub.gz"}},
        {"?.*", {"a.gz", "b.txt", "x.gz.bak"}},
        {"p%q", {"p%25q"}},
        {"[bc]*", {"b.txt", "c%20d.gz"}},
        {"nothing*", {}},
    };
    for (const Case &c : cases) {
        // Listings append to list_, so the list is freed before each pattern.
        fetchUrlListFree(&list_);
        // Patterns match the raw name before quoting: "p%q" finds the file listed as "p%25q".
        // "*.gz" also takes ".hidden.gz" and the directory "sub.gz". "?.*" takes "x.gz.bak" but
        // not "c d.gz".
        ASSERT_EQ(fetchListStr(&list_, url("").c_str(), c.pattern, nullptr), 0);
        EXPECT_EQ(documents(), expect(c.names)) << c.pattern;
    }
}

TEST_F(FileListing, EntriesAreAppendedAndABarePathWorksToo)
{
    ASSERT_EQ(fetchListStr(&list_, url("").c_str(), "a.gz", nullptr), 0);
    // A bare path that ends in "/" gives the same documents.
    ASSERT_EQ(fetchListStr(&list_, (dir_.string() + "/").c_str(), "b.txt", nullptr), 0);
    // Each of the two calls added one entry to the same list.
    EXPECT_EQ(documents(), expect({"a.gz", "b.txt"}));
}

TEST_F(FileListing, EmptyAndMissingDirectories)
{
    fs::create_directory(path("empty"));
    EXPECT_EQ(fetchListStr(&list_, url("empty").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(list_.count, 0u);

    EXPECT_EQ(fetchListStr(&list_, url("absent").c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNAVAIL);
    EXPECT_STREQ(fetchLastErrString, strerror(ENOENT));
    // A regular file given as the directory fails with -1 and adds no entries to the list.
    EXPECT_EQ(fetchListStr(&list_, url("a.gz").c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(list_.count, 0u);
}

TEST_F(FileScheme, NoDescriptorIsLeftOpen)
{
    spit(path("f"), "0123456789");
    fs::create_directory(path("d"));
    // Every path below, both failing and succeeding, must leave the descriptor count where it
    // started.
    const size_t before = orvtest::count_open_fds();

    UrlPtr u(fetchUrlParse(url("f").c_str()));
    // INT64_MAX is at or after any mtime, so "i" refuses the get as unchanged.
    u->last_modified = INT64_MAX;
    EXPECT_EQ(fetchGet(u.get(), nullptr, "i"), nullptr);  // unchanged
    // last_modified is reset so that only the negative offset causes the next two failures.
    u->last_modified = 0;
    u->offset = -5;
    EXPECT_EQ(fetchGet(u.get(), nullptr, nullptr), nullptr);  // bad offset
    EXPECT_EQ(fetchPut(u.get(), nullptr), nullptr);
    EXPECT_EQ(fetchPutStr(url("d").c_str(), nullptr), nullptr);
    EXPECT_EQ(fetchGetStr(url("absent").c_str(), nullptr, nullptr), nullptr);
    FetchUrlInfo info;
    EXPECT_EQ(fetchStatStr(url("f").c_str(), &info, nullptr), 0);
    FetchUrlList list;
    fetchUrlListInit(&list);
    EXPECT_EQ(fetchListStr(&list, url("").c_str(), nullptr, nullptr), 0);
    fetchUrlListFree(&list);
    // The file exists, so both calls return streams that are closed at once. The put with "a"
    // appends to the file.
    fetchStreamClose(fetchGetStr(url("f").c_str(), &info, nullptr));
    fetchStreamClose(fetchPutStr(url("f").c_str(), "a"));

    EXPECT_EQ(orvtest::count_open_fds(), before) << orvtest::describe_open_fds();
}

TEST_F(FileScheme, StreamCallbacksWorkOnAnyDescriptor)
{
    spit(path("f"), "hello");
    int fd = open(path("f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    FetchUrlInfo info{};
    ASSERT_TRUE(fetch_stat_fd(fd, &info).ok());
    EXPECT_EQ(info.size, 5);

    int *context = static_cast<int *>(malloc(sizeof(int)));
    *context = fd;
    char buf[8];
    // The read returns all 5 bytes and leaves the position at the end, so the write of "!" lands
    // after them, giving "hello!".
    EXPECT_EQ(fetch_fd_read(context, buf, sizeof buf), 5);
    EXPECT_EQ(fetch_fd_write(context, "!", 1), 1);
    EXPECT_EQ(fetch_fd_close(context), 0);
    EXPECT_EQ(slurp(path("f")), "hello!");

    // The descriptor is closed now: fstat fails and the info stays reset.
    EXPECT_EQ(fetch_stat_fd(fd, &info).sys_errno(), EBADF);
    EXPECT_EQ(info.size, -1);
    EXPECT_EQ(info.mtime, 0);
}

} // namespace

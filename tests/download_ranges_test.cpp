// SPDX-License-Identifier: MIT
// The ranges a download holds and the partial file that records them: the
// set must merge and complement exactly (a byte counted twice or lost is a
// corrupt file), and a partial file is resumed only from a trailer exactly
// as it was written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "download/part_file.h"
#include "download/ranges.h"
#include "support/scoped.h"

namespace {

using orvfetch::download::ByteRange;
using orvfetch::download::RangeSet;
using Ranges = std::vector<ByteRange>;

// Adds the ranges in the given order, so the cases can show that order does not change the result.
RangeSet make(const Ranges &adds)
{
    RangeSet set;
    for (const ByteRange &r : adds)
        set.add(r.begin, r.end);
    return set;
}

// Ranges are half-open: {0,10} and {10,20} touch and join into {0,20}. gaps(100) is the complement
// within [0,100), and prefix is the length held from byte 0, 0 when byte 0 is missing; for "out of
// order" the gaps are {10,40} and {50,80} and the prefix is 10.
TEST(RangeSet, MergesAndComplements)
{
    struct Case {
        const char *label;
        Ranges adds;
        Ranges merged;
        Ranges gaps_of_100;
        int64_t prefix;
    };
    const Case cases[] = {
        {"nothing", {}, {}, {{0, 100}}, 0},
        {"empty and reversed ranges add nothing", {{5, 5}, {9, 3}}, {}, {{0, 100}}, 0},
        {"one range from 0", {{0, 40}}, {{0, 40}}, {{40, 100}}, 40},
        {"adjacent ranges join", {{0, 10}, {10, 20}}, {{0, 20}}, {{20, 100}}, 20},
        {"overlapping ranges join", {{30, 60}, {10, 40}}, {{10, 60}}, {{0, 10}, {60, 100}}, 0},
        {"a range swallows those inside it", {{10, 20}, {30, 40}, {50, 60}, {5, 55}}, {{5, 60}}, {{0, 5}, {60, 100}}, 0},
        {"a range bridges two", {{0, 10}, {20, 30}, {10, 20}}, {{0, 30}}, {{30, 100}}, 30},
        {"out of order", {{80, 100}, {0, 10}, {40, 50}}, {{0, 10}, {40, 50}, {80, 100}}, {{10, 40}, {50, 80}}, 10},
        {"the whole file", {{0, 50}, {50, 100}}, {{0, 100}}, {}, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        RangeSet set = make(c.adds);
        EXPECT_EQ(set.ranges(), c.merged);
        EXPECT_EQ(set.gaps(100), c.gaps_of_100);
        EXPECT_EQ(set.prefix(), c.prefix);
        int64_t covered = 0;
        // covered is summed from the expected merged ranges, so a byte held by two added ranges
        // must be counted once.
        for (const ByteRange &r : c.merged)
            covered += r.end - r.begin;
        EXPECT_EQ(set.covered(), covered);
        // contiguous holds only for an empty set or a single range starting at 0.
        EXPECT_EQ(set.contiguous(), c.merged.empty() || (c.merged.size() == 1 && c.merged[0].begin == 0));
    }
}

TEST(RangeSet, KeepsTheLargestRanges)
{
    RangeSet set = make({{0, 5}, {10, 30}, {40, 41}, {50, 60}});
    // The two longest ranges (20 and 10 bytes) remain, still in file order.
    set.keep_largest(2);
    EXPECT_EQ(set.ranges(), (Ranges{{10, 30}, {50, 60}}));
}

class PartFile : public ::testing::Test {
protected:
    void SetUp() override { dir_fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
    void TearDown() override { close(dir_fd_); }

    // Writes size bytes of data (holes where nothing is held) and keeps
    // them as a partial file; returns what opening it finds.
    orvfetch::download::EarlierPart keep_and_open(const RangeSet &held, int64_t size, int64_t mtime)
    {
        // The file is grown to size first, so the bytes not held are holes.
        int fd = orvfetch::download::create_part(dir_fd_, "f.part");
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, size), 0);
        EXPECT_TRUE(orvfetch::download::keep_partial(fd, held, size, mtime));
        close(fd);
        return orvfetch::download::open_earlier_part(dir_fd_, "f.part");
    }

    std::string path(const char *name) const { return dir_.path() + "/" + name; }

    orvtest::TempDir dir_;
    int dir_fd_ = -1;
};

TEST_F(PartFile, KeepsAndReopensTheRangesHeld)
{
    struct Case {
        const char *label;
        Ranges held;
        int64_t file_length; // what the kept file measures
    };
    // A single range from 0 is kept as its 3000 bytes plus a 128-byte plain trailer; any other set
    // keeps all 10000 bytes plus a 4096-byte range trailer.
    const Case cases[] = {
        {"one range from 0: the plain trailer", {{0, 3000}}, 3000 + 128},
        {"ranges with gaps", {{0, 100}, {2500, 4000}, {7000, 7001}}, 10000 + 4096},
        {"a gap at the start", {{5000, 10000}}, 10000 + 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        orvfetch::download::EarlierPart part = keep_and_open(make(c.held), 10000, 1700000000);
        ASSERT_GE(part.fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(part.fd, &st), 0);
        EXPECT_EQ(st.st_size, c.file_length);
        EXPECT_EQ(part.held.ranges(), c.held);
        EXPECT_EQ(part.size, 10000);
        EXPECT_EQ(part.mtime, 1700000000);
        close(part.fd);
    }
}

TEST_F(PartFile, RecordsAtMostItsLimitOfRanges)
{
    RangeSet held;
    for (int64_t i = 0; i < 100; i++)
        held.add(i * 1000 + 1, i * 1000 + 50 + i);
    orvfetch::download::EarlierPart part = keep_and_open(held, 200000, 1700000000);
    ASSERT_GE(part.fd, 0);
    EXPECT_EQ(part.held.ranges().size(), orvfetch::download::kMaxRecordedRanges);
    // The largest ranges are those kept.
    EXPECT_EQ(part.held.ranges().front(), (ByteRange{36001, 36086}));
    EXPECT_EQ(part.held.ranges().back(), (ByteRange{99001, 99149}));
    close(part.fd);
}

// Only a trailer exactly as written counts: anything else could make a
// later run splice foreign bytes into the file.
TEST_F(PartFile, IgnoresATrailerNotExactlyAsWritten)
{
    orvfetch::download::EarlierPart kept = keep_and_open(make({{0, 100}, {200, 300}}), 1000, 1700000000);
    ASSERT_GE(kept.fd, 0);
    close(kept.fd);
    std::string good;
    // 1000 data bytes and the 4096-byte trailer; good keeps a copy for each case to edit.
    good.resize(1000 + 4096);
    int fd = open(path("f.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, good.data(), good.size(), 0), static_cast<ssize_t>(good.size()));
    close(fd);
    const std::string head = "orvfetch partial download in ranges: size 1000, modified 1700000000, ranges 2\n";
    struct Case {
        const char *label;
        std::string from, to; // replaced in the trailer
        bool cut;             // the file loses its last byte
    };
    const Case cases[] = {
        {"a count that disagrees", "ranges 2", "ranges 3", false},
        {"a range past the size", "200-300", "200-1300", false},
        {"a reversed range", "200-300", "300-200", false},
        {"a size that disagrees with the length", "size 1000", "size 1001", false},
        {"no date", "modified 1700000000", "modified 0000000000", false},
        {"a cut file", "", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string bytes = good;
        if (!c.from.empty()) {
            // Searching from offset 1000 skips the data, so only the trailer is edited.
            size_t at = bytes.find(c.from, 1000);
            ASSERT_NE(at, std::string::npos);
            bytes.replace(at, c.from.size(), c.to);
            // Padding with spaces back to the old length, ending in a newline, keeps the file's
            // length, so only the edited field is wrong.
            bytes.resize(good.size(), ' ');
            bytes.back() = '\n';
        }
        if (c.cut)
            bytes.pop_back();
        fd = open(path("f.part").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        bool exists = false;
        // exists shows the file was found even though it is not resumed; fd -1 means nothing is
        // taken from it.
        orvfetch::download::EarlierPart part = orvfetch::download::open_earlier_part(dir_fd_, "f.part", &exists);
        EXPECT_EQ(part.fd, -1);
        EXPECT_TRUE(exists);
    }
    // Confirms the trailer's first line starts right at byte 1000, the text the cases above edit.
    ASSERT_EQ(good.compare(1000, head.size(), head), 0);
}

} // namespace

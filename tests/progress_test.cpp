// SPDX-License-Identifier: MIT
// The progress line's layout: it must fit the terminal it is drawn on (a
// line that wraps cannot be redrawn in place, and each redraw would scroll
// the screen), and it gives up the bar before the numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/progress.h"

namespace {

constexpr int64_t kMiB = 1 << 20;

std::string line(int width, int64_t done, int64_t total, double rate, double seconds, bool final)
{
    char buf[256];
    progress_format_line(buf, sizeof buf, width, done, total, rate, seconds, final);
    return buf;
}

TEST(ProgressLine, FitsEveryWidth)
{
    struct State {
        const char *name;
        int64_t done, total;
        double rate, seconds;
        bool final;
    };
    const State states[] = {
        {"size known", 12 * kMiB, 1000 * kMiB, 5.5 * kMiB, 179, false},
        {"size known, rate not yet", 0, 1000 * kMiB, -1, -1, false},
        {"size known, hours left", 1, 900000 * kMiB, 1024, 4e6, false},
        {"size unknown", 7 * kMiB, -1, 800e3, -1, false},
        {"finished", 1000 * kMiB, 1000 * kMiB, 5.5 * kMiB, 182, true},
    };
    for (const State &s : states) {
        for (int width : {1, 10, 20, 40, 60, 80, 100, 132, 250, 1000}) {
            SCOPED_TRACE(std::string(s.name) + ", width " + std::to_string(width));
            std::string l = line(width, s.done, s.total, s.rate, s.seconds, s.final);
            EXPECT_LE(l.size(), static_cast<size_t>(width > 1 ? width - 1 : 0)) << l;
            EXPECT_LE(l.size(), 199u) << l;
            EXPECT_EQ(l.find('\n'), std::string::npos) << l;
        }
    }
}

TEST(ProgressLine, ShowsAllFieldsOnAnOrdinaryTerminal)
{
    std::string l = line(80, 12 * kMiB, 1000 * kMiB, 5.5 * kMiB, 179, false);
    // Fixed widths: the line does not shift as the numbers grow.
    EXPECT_EQ(l.find("  12.0 MiB / 1000.0 MiB"), 0u) << l;
    EXPECT_NE(l.find("  1%  [-"), std::string::npos) << l;
    EXPECT_NE(l.find("-]"), std::string::npos) << l;
    EXPECT_NE(l.find("5.5 MiB/s"), std::string::npos) << l;
    EXPECT_EQ(l.substr(l.size() - 8), "ETA 2:59") << l;

    l = line(80, 1000 * kMiB, 1000 * kMiB, 5.5 * kMiB, 3725, true);
    EXPECT_NE(l.find("100%  [###"), std::string::npos) << l;
    EXPECT_EQ(l.find('-'), std::string::npos) << l;
    EXPECT_EQ(l.substr(l.size() - 10), "in 1:02:05") << l;

    l = line(80, 0, 1000 * kMiB, -1, -1, false);
    EXPECT_NE(l.find("-- B/s  ETA --:--"), std::string::npos) << l;

    // Without a size there is nothing to draw a bar or a time left from.
    l = line(80, 7 * kMiB, -1, 800e3, -1, false);
    EXPECT_EQ(l, "   7.0 MiB   781.2 KiB/s");
}

TEST(ProgressLine, NarrowTerminalLosesTheBarFirst)
{
    std::string l = line(60, 12 * kMiB, 1000 * kMiB, 5.5 * kMiB, 179, false);
    EXPECT_EQ(l.find('['), std::string::npos) << l;
    EXPECT_NE(l.find("1%"), std::string::npos) << l;
    EXPECT_NE(l.find("ETA 2:59"), std::string::npos) << l;

    l = line(30, 12 * kMiB, 1000 * kMiB, 5.5 * kMiB, 179, false);
    EXPECT_EQ(l, "  12.0 MiB / 1000.0 MiB    1%") << l;
}

} // namespace

// SPDX-License-Identifier: MIT
// The progress board of several downloads: its lines fit the terminal's
// width (a line that reaches the last column wraps, and the block could no
// longer be redrawn in place), finished files scroll above the block exactly
// once, and the block leaves nothing behind.  The terminal is played by a
// small screen model fed the bytes the board wrote, into a file or a real
// pseudo-terminal of a chosen size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/board.h"

namespace {

using orvfetch::download::ProgressBoard;

constexpr int64_t kMiB = 1 << 20;

// Columns a UTF-8 string takes, as the board must count them: CJK ideographs
// two, every other character one; -1 for bytes that are not valid UTF-8 or
// control characters, which must never reach the terminal.
int columns_of(const std::string &s)
{
    int columns = 0;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size() || (len == 1 && (b < 0x20 || b == 0x7F)))
            return -1;
        char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; k++) {
            auto cont = static_cast<unsigned char>(s[i + k]);
            if ((cont & 0xC0) != 0x80)
                return -1;
            c = (c << 6) | (cont & 0x3F);
        }
        columns += c >= 0x4E00 && c <= 0x9FFF ? 2 : 1;
        i += len;
    }
    return columns;
}

// A terminal screen fed bytes: what it shows and what scrolled off its top,
// and whether the bytes did anything the board promises never to do.
class Screen {
public:
    Screen(int columns, int rows)
        : columns_(columns), rows_(rows), grid_(static_cast<size_t>(rows), blank())
    {
    }

    void feed(const std::string &bytes)
    {
        for (size_t i = 0; i < bytes.size(); i++) {
            char c = bytes[i];
            if (c == '\033') {
                i = escape(bytes, i);
            } else if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                // As a terminal behind a tty's usual output processing
                // (and without it the board starts its lines with '\r').
                column_ = 0;
                line_feed();
            } else if (static_cast<unsigned char>(c) < 0x20) {
                faults.push_back("control byte " + std::to_string(c));
            } else {
                if (column_ >= columns_ - 1)
                    faults.push_back("wrote into the last column: " + text(row_));
                if (column_ < columns_)
                    grid_[static_cast<size_t>(row_)][static_cast<size_t>(column_++)] = c;
            }
        }
    }

    // Every line shown or scrolled away, top to bottom, trailing blanks and
    // blank lines at the bottom dropped.
    std::vector<std::string> transcript() const
    {
        std::vector<std::string> all = scrolled_;
        for (int r = 0; r < rows_; r++)
            all.push_back(text(r));
        while (!all.empty() && all.back().empty())
            all.pop_back();
        return all;
    }

    std::vector<std::string> faults;

private:
    std::string blank() const { return std::string(static_cast<size_t>(columns_), ' '); }

    std::string text(int row) const
    {
        std::string t = grid_[static_cast<size_t>(row)];
        t.erase(t.find_last_not_of(' ') + 1);
        return t;
    }

    void line_feed()
    {
        if (row_ + 1 < rows_) {
            row_++;
            return;
        }
        scrolled_.push_back(text(0));
        grid_.erase(grid_.begin());
        grid_.push_back(blank());
    }

    // Handles the sequence starting at bytes[i]; returns its last index.
    size_t escape(const std::string &bytes, size_t i)
    {
        if (i + 1 >= bytes.size() || bytes[i + 1] != '[') {
            faults.push_back("escape without [");
            return i;
        }
        size_t j = i + 2;
        int n = 0;
        bool has_n = false;
        while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9') {
            n = n * 10 + (bytes[j++] - '0');
            has_n = true;
        }
        if (j >= bytes.size()) {
            faults.push_back("cut escape");
            return j;
        }
        auto row = static_cast<size_t>(row_);
        switch (bytes[j]) {
        case 'A':
            if (!has_n)
                n = 1;
            if (n > row_)
                faults.push_back("moved above the screen's top");
            row_ = std::max(0, row_ - n);
            break;
        case 'K':
            if (n != 0)
                faults.push_back("unexpected K");
            for (int c = column_; c < columns_; c++)
                grid_[row][static_cast<size_t>(c)] = ' ';
            break;
        case 'B':
            if (!has_n)
                n = 1;
            if (row_ + n >= rows_)
                faults.push_back("moved below the screen's bottom");
            row_ = std::min(rows_ - 1, row_ + n);
            break;
        default:
            faults.push_back(std::string("unknown escape ") + bytes[j]);
        }
        return j;
    }

    int columns_, rows_;
    int row_ = 0, column_ = 0;
    std::vector<std::string> grid_;
    std::vector<std::string> scrolled_;
};

// Everything written to f so far.
std::string contents(FILE *f)
{
    fflush(f);
    std::string all;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fileno(f), buf, sizeof buf, at)) > 0; at += n)
        all.append(buf, static_cast<size_t>(n));
    return all;
}

size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        count++;
    return count;
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

class TmpFile {
public:
    TmpFile() : f(tmpfile()) {}
    ~TmpFile()
    {
        if (f != nullptr)
            fclose(f);
    }
    TmpFile(const TmpFile &) = delete;
    TmpFile &operator=(const TmpFile &) = delete;
    FILE *const f;
};

// A real pseudo-terminal of a given size: the board writes to its terminal
// side, a thread collects what arrives at the other.
class Pty {
public:
    Pty(int columns, int rows)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0)
            return;
        int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return;
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(columns);
        ws.ws_row = static_cast<unsigned short>(rows);
        ioctl(fd, TIOCSWINSZ, &ws);
        terminal = fdopen(fd, "w");
        if (terminal == nullptr) {
            ::close(fd);
            return;
        }
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(master_, buf, sizeof buf)) > 0) {
                std::lock_guard lock(mutex_);
                received_.append(buf, static_cast<size_t>(n));
            }
        });
    }

    ~Pty()
    {
        close_terminal();
        if (master_ >= 0)
            ::close(master_);
    }

    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    // Ends the terminal side, and with it the reader (the other side reads
    // an error once no terminal side is open).
    void close_terminal()
    {
        if (terminal != nullptr)
            fclose(terminal);
        terminal = nullptr;
        if (reader_.joinable())
            reader_.join();
    }

    // What arrived so far, once it holds the markers in this order (or after
    // a generous wait for a loaded machine, which the caller's checks then
    // show).
    std::string received_with(const std::vector<std::string> &markers)
    {
        for (int i = 0; i < 1000; i++) {
            {
                std::lock_guard lock(mutex_);
                size_t at = 0;
                for (const std::string &marker : markers)
                    if (at != std::string::npos && (at = received_.find(marker, at)) != std::string::npos)
                        at += marker.size();
                if (at != std::string::npos)
                    return received_;
            }
            poll(nullptr, 0, 10);
        }
        return received();
    }

    std::string received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

    FILE *terminal = nullptr;

private:
    int master_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string received_;
};

TEST(BoardLayout, LinesFitEveryWidth)
{
    const std::string cjk = "\xe6\x95\xb0\xe6\x8d\xae"; // two ideographs, four columns
    struct Label {
        const char *name;
        std::string text;
    };
    const Label labels[] = {
        {"short", "a.bin"},
        {"long", std::string(150, 'x') + ".tar.gz"},
        {"wide characters", cjk + cjk + cjk + cjk + cjk + cjk + cjk + cjk + cjk + cjk + ".bin"},
        {"wide characters around the cut", "a" + cjk + cjk + cjk + cjk + cjk + cjk + cjk + "b.iso"},
        {"control characters", "evil\033[2J\r\n\x7f\xc2\x9bname.bin"},
        {"invalid UTF-8", "bad\xff\xfe\xc3(\xe2\x82.bin"},
        {"empty", ""},
    };
    struct Size {
        const char *name;
        int64_t done, total;
        double rate, seconds;
    };
    const Size sizes[] = {
        {"size known", 12 * kMiB, 1000 * kMiB, 5.5 * kMiB, 179},
        {"nothing yet", 0, 1000 * kMiB, -1, -1},
        {"hours left", 1, 900000 * kMiB, 1024, 4e6},
        {"size unknown", 7 * kMiB, -1, 800e3, -1},
        {"complete", 1000 * kMiB, 1000 * kMiB, 5.5 * kMiB, 0},
    };
    for (int width : {1, 2, 13, 20, 40, 80, 200, 1000}) {
        for (const Label &label : labels) {
            for (const Size &size : sizes) {
                SCOPED_TRACE(std::string(label.name) + ", " + size.name + ", width " + std::to_string(width));
                std::string row = ProgressBoard::format_row(width, label.text, size.done, size.total, size.rate,
                                                            size.seconds);
                int columns = columns_of(row);
                EXPECT_GE(columns, 0) << row;
                EXPECT_LE(columns, width - 1) << row;
            }
        }
        SCOPED_TRACE("total, width " + std::to_string(width));
        for (std::string total : {ProgressBoard::format_total(width, 3, 10, 4, 12 * kMiB, 5.5 * kMiB),
                                  ProgressBoard::format_total(width, 1999999, 2000000, 64, 900000 * kMiB, -1),
                                  ProgressBoard::format_total(width, 0, 0, 0, 0, 0)}) {
            EXPECT_GE(columns_of(total), 0) << total;
            EXPECT_LE(columns_of(total), std::max(0, width - 1)) << total;
        }
    }
}

TEST(BoardLayout, AnOrdinaryTerminalShowsEveryField)
{
    const std::string name = "Orvane-IDE-latest-linux-x86_64.tar.gz";
    std::string row = ProgressBoard::format_row(80, name, 12 * kMiB, 1000 * kMiB, 5.5 * kMiB, 179);
    // The name loses its middle; its start and extension stay.
    EXPECT_TRUE(starts_with(row, "Orvane-IDE-l...tar.gz  ")) << row;
    for (const char *field : {"12.0 MiB / 1000.0 MiB", "  1%", "5.5 MiB/s", "ETA 2:59"})
        EXPECT_NE(row.find(field), std::string::npos) << field << " in " << row;

    // A short name is padded, so that the fields of all rows line up.
    std::string short_row = ProgressBoard::format_row(80, "a.bin", 12 * kMiB, 1000 * kMiB, 5.5 * kMiB, 179);
    EXPECT_TRUE(starts_with(short_row, "a.bin ")) << short_row;
    EXPECT_EQ(short_row.find("12.0 MiB"), row.find("12.0 MiB")) << short_row << "\n" << row;

    row = ProgressBoard::format_row(80, "stream.bin", 7 * kMiB, -1, 800e3, -1);
    EXPECT_NE(row.find("7.0 MiB   781.2 KiB/s"), std::string::npos) << row;
    EXPECT_EQ(row.find('%'), std::string::npos) << row;

    // A wide terminal adds the bar.
    row = ProgressBoard::format_row(200, name, 12 * kMiB, 1000 * kMiB, 5.5 * kMiB, 179);
    EXPECT_TRUE(starts_with(row, name + " ")) << row;
    EXPECT_NE(row.find("[-"), std::string::npos) << row;

    EXPECT_EQ(ProgressBoard::format_total(80, 3, 10, 4, 12 * kMiB, 5.5 * kMiB),
              "3 of 10 files, 12.0 MiB, 5.5 MiB/s, 4 running");
    EXPECT_EQ(ProgressBoard::format_total(80, 10, 10, 0, 1536, -1), "10 of 10 files, 1.5 KiB, -- B/s");
    EXPECT_EQ(ProgressBoard::format_total(80, 7, 10, 0, 1536, -1, 3), "7 of 10 files, 3 failed, 1.5 KiB, -- B/s");
    EXPECT_EQ(ProgressBoard::format_total(80, 2, 0, 1, 100, 50), "2 files, 100 B, 50 B/s, 1 running");
    EXPECT_EQ(ProgressBoard::format_total(80, 0, 1, 1, 0, -1), "0 of 1 file, 0 B, -- B/s, 1 running");
    // Fields go whole from the right before anything is cut.
    EXPECT_EQ(ProgressBoard::format_total(20, 3, 10, 4, 12 * kMiB, 5.5 * kMiB), "3 of 10 files");
}

TEST(BoardLayout, LabelsAreShownSafelyAndCutWhole)
{
    // Nothing of a name reaches the terminal as a control.
    std::string row = ProgressBoard::format_row(80, "a\033[2Jb\nc\xc2\x9b" "d\xff.bin", 0, -1, -1, -1);
    EXPECT_TRUE(starts_with(row, "a?[2Jb?c?d?.bin ")) << row;

    // A wide character at the cut goes whole, and the fields after the
    // label start in the same column as after a label of ASCII characters.
    const std::string ideograph = "\xe6\x95\xb0";
    std::string name;
    for (int i = 0; i < 30; i++)
        name += ideograph;
    for (int width : {20, 40, 80}) {
        SCOPED_TRACE("width " + std::to_string(width));
        std::string wide = ProgressBoard::format_row(width, name + ".bin", 0, -1, -1, -1);
        std::string ascii = ProgressBoard::format_row(width, std::string(64, 'x'), 0, -1, -1, -1);
        EXPECT_GE(columns_of(wide), 0) << wide;
        EXPECT_TRUE(starts_with(wide, ideograph)) << wide;
        EXPECT_NE(wide.find("..."), std::string::npos) << wide;
        ASSERT_NE(wide.find("0 B"), std::string::npos) << wide;
        EXPECT_EQ(columns_of(wide.substr(0, wide.find("0 B"))), columns_of(ascii.substr(0, ascii.find("0 B"))))
            << wide << "\n" << ascii;
    }
    std::string row80 = ProgressBoard::format_row(80, name + ".bin", 0, -1, -1, -1);
    EXPECT_NE(row80.find(ideograph + ".bin "), std::string::npos) << row80;
}

// The block on a terminal, through a file the screen model reads: 80 by 24,
// the size a board assumes when its stream cannot tell.
TEST(BoardTerminal, FinishedLinesScrollAboveOnceAndTheBlockGoes)
{
    TmpFile file;
    ASSERT_NE(file.f, nullptr);
    {
        ProgressBoard board(file.f, ProgressBoard::Mode::terminal, 3);
        int alpha = board.add("alpha.bin");
        int beta = board.add("beta.bin");
        int gamma = board.add("gamma.bin");
        board.set_size(alpha, 1000, 100);
        board.advance(alpha, 400);
        board.set_size(beta, 64, 0);
        board.advance(beta, 64);
        board.finish(beta, "saved beta.bin (64 B)");

        Screen screen(80, 24);
        screen.feed(contents(file.f));
        EXPECT_EQ(screen.faults, std::vector<std::string>{});
        std::vector<std::string> lines = screen.transcript();
        ASSERT_EQ(lines.size(), 4u) << contents(file.f);
        EXPECT_EQ(lines[0], "saved beta.bin (64 B)");
        EXPECT_TRUE(starts_with(lines[1], "alpha.bin ")) << lines[1];
        EXPECT_NE(lines[1].find("500 B / 1000 B   50%"), std::string::npos) << lines[1];
        EXPECT_TRUE(starts_with(lines[2], "gamma.bin ")) << lines[2];
        EXPECT_TRUE(starts_with(lines[3], "1 of 3 files, 564 B, ")) << lines[3];
        EXPECT_NE(lines[3].find(", 2 running"), std::string::npos) << lines[3];

        board.print_always("http://h/gamma.bin: Connection refused");
        board.finish(gamma, ""); // no line, but the row goes
        board.finish(alpha, "saved alpha.bin (1000 B)");
        board.close();
        board.finish(alpha, "late line"); // after close: printed as in lines mode
    }

    const std::string out = contents(file.f);
    Screen screen(80, 24);
    screen.feed(out);
    EXPECT_EQ(screen.faults, std::vector<std::string>{});
    std::vector<std::string> lines = screen.transcript();
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0], "saved beta.bin (64 B)");
    EXPECT_EQ(lines[1], "http://h/gamma.bin: Connection refused");
    EXPECT_EQ(lines[2], "saved alpha.bin (1000 B)");
    EXPECT_TRUE(starts_with(lines[3], "3 of 3 files, 564 B, ")) << lines[3];
    EXPECT_EQ(lines[3].find("running"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4], "late line");
    for (const char *line : {"saved beta.bin (64 B)\n", "Connection refused\n", "saved alpha.bin (1000 B)\n"})
        EXPECT_EQ(count_of(out, line), 1u) << line;
    EXPECT_EQ(out.back(), '\n');
}

TEST(BoardTerminal, TheDestructorLeavesTheTotalLine)
{
    TmpFile file;
    ASSERT_NE(file.f, nullptr);
    {
        ProgressBoard board(file.f, ProgressBoard::Mode::terminal, 2);
        board.advance(board.add("one.bin"), 10);
    }
    Screen screen(80, 24);
    const std::string out = contents(file.f);
    screen.feed(out);
    EXPECT_EQ(screen.faults, std::vector<std::string>{});
    std::vector<std::string> lines = screen.transcript();
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_TRUE(starts_with(lines[0], "0 of 2 files, 10 B, ")) << lines[0];
    EXPECT_NE(lines[0].find("1 running"), std::string::npos) << lines[0];
    EXPECT_EQ(out.back(), '\n');

    // A board that never had a download leaves nothing.
    TmpFile empty;
    ASSERT_NE(empty.f, nullptr);
    {
        ProgressBoard board(empty.f, ProgressBoard::Mode::terminal, 2);
    }
    EXPECT_EQ(contents(empty.f), "");
}

// A real terminal of 40 columns and 10 rows: the board asks its size, keeps
// every line off the last column and the block within the screen.
TEST(BoardTerminal, ManyDownloadsOnASmallTerminal)
{
    constexpr int kColumns = 40, kRows = 10, kFiles = 20;
    Pty pty(kColumns, kRows);
    ASSERT_NE(pty.terminal, nullptr) << "no pseudo-terminal";
    {
        ProgressBoard board(pty.terminal, ProgressBoard::Mode::terminal, kFiles);
        std::vector<int> rows;
        for (int i = 0; i < kFiles; i++) {
            rows.push_back(board.add("file-" + std::to_string(i) + "-with-a-rather-long-name.iso"));
            board.set_size(rows.back(), 1000 * kMiB, 0);
            board.advance(rows.back(), 12 * kMiB);
        }
        board.finish(rows[0], "saved file-0");

        Screen screen(kColumns, kRows);
        // The redraw after the line ends with the total line's clearing.
        screen.feed(pty.received_with({"saved file-0", "1 of 20 files", "\033[K"}));
        EXPECT_EQ(screen.faults, std::vector<std::string>{});
        std::vector<std::string> lines = screen.transcript();
        // The finished line, then a block of nine lines: seven rows, the
        // count of the hidden ones and the total.
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_EQ(lines[0], "saved file-0");
        for (int i = 1; i <= 7; i++) {
            EXPECT_TRUE(starts_with(lines[static_cast<size_t>(i)], "file-" + std::to_string(i) + "-"))
                << lines[static_cast<size_t>(i)];
            EXPECT_NE(lines[static_cast<size_t>(i)].find("12.0 MiB"), std::string::npos)
                << lines[static_cast<size_t>(i)];
        }
        EXPECT_EQ(lines[8], "+12 more");
        EXPECT_TRUE(starts_with(lines[9], "1 of 20 files, ")) << lines[9];

        for (int i = 1; i < kFiles; i++)
            board.finish(rows[static_cast<size_t>(i)], "saved file-" + std::to_string(i));
        board.close();
    }
    pty.close_terminal();

    Screen screen(kColumns, kRows);
    screen.feed(pty.received());
    EXPECT_EQ(screen.faults, std::vector<std::string>{});
    std::vector<std::string> lines = screen.transcript();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFiles + 1));
    for (int i = 0; i < kFiles; i++)
        EXPECT_EQ(lines[static_cast<size_t>(i)], "saved file-" + std::to_string(i));
    EXPECT_TRUE(starts_with(lines.back(), "20 of 20 files, 240.0 MiB, ")) << lines.back();
}

TEST(BoardModes, LinesAndQuietPrintLinesOnly)
{
    struct Case {
        ProgressBoard::Mode mode;
        const char *name;
        const char *expected;
    };
    const Case cases[] = {
        {ProgressBoard::Mode::lines, "lines", "saved a.bin\nerror b\nsaved c.bin\n"},
        {ProgressBoard::Mode::quiet, "quiet", "error b\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TmpFile file;
        ASSERT_NE(file.f, nullptr);
        {
            ProgressBoard board(file.f, c.mode, 3);
            int a = board.add("a.bin");
            int b = board.add("b.bin");
            int d = board.add("d.bin");
            board.set_size(a, 100, 0);
            board.advance(a, 100);
            board.finish(a, "saved a.bin");
            board.print_always("error b");
            board.finish(b, "");
            int cc = board.add("c.bin");
            board.advance(cc, 5);
            board.finish(cc, "saved c.bin");
            board.advance(d, 5);
            board.close();
        }
        EXPECT_EQ(contents(file.f), c.expected);
    }
}

// Downloads on eight threads add, advance, finish and print at once: every
// line comes out whole and once, and the total counts every byte.
TEST(BoardThreads, ConcurrentDownloadsKeepTheirTotals)
{
    constexpr int kThreads = 8, kFilesEach = 10, kHeld = 2, kSteps = 10;
    TmpFile file;
    ASSERT_NE(file.f, nullptr);
    {
        ProgressBoard board(file.f, ProgressBoard::Mode::terminal, kThreads * kFilesEach);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&board, t] {
                for (int f = 0; f < kFilesEach; f++) {
                    const std::string name = "t" + std::to_string(t) + "-f" + std::to_string(f);
                    int row = board.add(name + ".bin");
                    board.set_size(row, kHeld + kSteps, kHeld);
                    for (int s = 0; s < kSteps; s++)
                        board.advance(row, 1);
                    if (f % 3 == 0)
                        board.print_always("note " + name);
                    board.finish(row, "done " + name);
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        board.close();
    }

    const std::string out = contents(file.f);
    Screen screen(80, 24);
    screen.feed(out);
    EXPECT_EQ(screen.faults, std::vector<std::string>{});
    std::vector<std::string> lines = screen.transcript();
    // 960 B: every file's held and arrived bytes, counted once.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(starts_with(lines.back(), "80 of 80 files, 960 B, ")) << lines.back();
    lines.pop_back();
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; t++) {
        for (int f = 0; f < kFilesEach; f++) {
            const std::string name = "t" + std::to_string(t) + "-f" + std::to_string(f);
            expected.push_back("done " + name);
            if (f % 3 == 0)
                expected.push_back("note " + name);
            EXPECT_EQ(count_of(out, "done " + name + "\n"), 1u) << name;
        }
    }
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

} // namespace

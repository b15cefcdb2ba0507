// SPDX-License-Identifier: MIT
// Progress of several downloads at once.  On a terminal the board keeps a
// block at the bottom of the output: one line per running download and the
// total line, the cursor left at the end of the total line.  A redraw moves
// the cursor up to the block's first line and writes every line over the old
// one; a line printed above it first erases the block, then draws it anew
// beneath.  No line of the block reaches the last column, so that none wraps
// and the count of lines to move up over stays true.  Lines are erased one
// by one: erasing to the end of the screen from its top left corner makes
// some terminals (tmux) keep the erased screen in their history.
#include "download/board.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "download/progress.h"

namespace orvfetch::download {
namespace {

constexpr double kRedrawInterval = 0.1; // seconds: at most ten redraws a second
constexpr double kRateWindow = 3.0;     // seconds of recent samples a row's rate is taken over
constexpr double kRateMinSpan = 0.5;    // shorter spans give no trustworthy rate yet
constexpr int kDefaultColumns = 80;     // when the terminal cannot tell its size
constexpr int kDefaultRows = 24;
// The label column: as wide as the room beside the progress fields allows,
// within these bounds.  A narrower label would no longer tell files apart;
// a narrow terminal rather drops fields of the progress line.
constexpr int kLabelMin = 14;
constexpr int kLabelMax = 40;
// Bytes done / total, percent, rate and time left of the progress line at
// their widest, without the bar.
constexpr int kFieldsColumns = 56;
// The bytes done alone, the one field a narrow row still keeps whole.
constexpr int kBytesColumns = 10;
constexpr char kEllipsis[] = "...";
constexpr int kEllipsisColumns = 3;
constexpr char kGap[] = "  ";
constexpr int kGapColumns = 2;
constexpr size_t kLineBuffer = 256; // above the progress line's widest (199)

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct TerminalSize {
    int columns = kDefaultColumns;
    int rows = kDefaultRows;
};

// The size of the terminal behind out, asked at every redraw so that a
// resized window is followed.
TerminalSize terminal_size(FILE *out)
{
    TerminalSize size;
    winsize ws{};
    int fd = fileno(out);
    if (fd >= 0 && ioctl(fd, TIOCGWINSZ, &ws) == 0) {
        if (ws.ws_col > 0)
            size.columns = ws.ws_col;
        if (ws.ws_row > 0)
            size.rows = ws.ws_row;
    }
    return size;
}

std::string format_rate(double rate)
{
    if (rate < 0)
        return "-- B/s";
    char text[32];
    progress_format_bytes(text, sizeof text, rate);
    return std::string(text) + "/s";
}

// One character of a label as it goes to the terminal.
struct Glyph {
    std::string text;
    int columns;
};

// East Asian wide and fullwidth characters and emoji take two columns.  The
// ranges are generous: counting a narrow character as wide only leaves a
// column blank, while the reverse would push the line into the last column.
bool is_wide(char32_t c)
{
    static const struct {
        char32_t first, last;
    } ranges[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23FF},
        {0x25FD, 0x25FE},   {0x2600, 0x27BF},   {0x2B1B, 0x2B55},   {0x2E80, 0xA4CF},
        {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
        {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x18AFF},
        {0x1B000, 0x1B2FF}, {0x1F000, 0x1FAFF}, {0x20000, 0x3FFFD},
    };
    for (const auto &r : ranges)
        if (c >= r.first && c <= r.last)
            return true;
    return false;
}

// Characters that steer the terminal instead of showing: C0 and C1
// controls, and the invisible format characters (zero-width, line and
// paragraph separators, direction overrides) that would hide or reorder
// what is shown.
bool is_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

// Splits a label into the characters shown: UTF-8 decoded, and each byte
// that is not part of a valid sequence, like each control character, shown
// as '?'.
std::vector<Glyph> glyphs_of(const std::string &label)
{
    std::vector<Glyph> glyphs;
    const auto *p = reinterpret_cast<const unsigned char *>(label.data());
    const size_t n = label.size();
    for (size_t i = 0; i < n;) {
        unsigned char b = p[i];
        size_t len = 0;
        char32_t c = 0, min = 0;
        if (b < 0x80) {
            len = 1;
            c = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            c = b & 0x1F;
            min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            c = b & 0x0F;
            min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            c = b & 0x07;
            min = 0x10000;
        }
        bool valid = len > 0 && i + len <= n;
        for (size_t k = 1; valid && k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                c = (c << 6) | (p[i + k] & 0x3F);
        }
        if (valid && len > 1 && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            valid = false;
        if (!valid) {
            glyphs.push_back({"?", 1});
            i++;
            continue;
        }
        if (is_control(c))
            glyphs.push_back({"?", 1});
        else
            glyphs.push_back({label.substr(i, len), is_wide(c) ? 2 : 1});
        i += len;
    }
    return glyphs;
}

// The label in exactly `columns` columns: padded with blanks, or shortened
// from the middle.  Names of one run mostly differ early (numbers,
// versions), and the end keeps the extension: the start gets two thirds of
// the room, the end the rest.
std::string fit_label(const std::string &label, int columns)
{
    const std::vector<Glyph> glyphs = glyphs_of(label);
    int total = 0;
    for (const Glyph &g : glyphs)
        total += g.columns;

    std::string text;
    int used = 0;
    if (total <= columns) {
        for (const Glyph &g : glyphs)
            text += g.text;
        used = total;
    } else if (columns <= kEllipsisColumns) {
        for (const Glyph &g : glyphs) {
            if (used + g.columns > columns)
                break;
            text += g.text;
            used += g.columns;
        }
    } else {
        const int tail_room = (columns - kEllipsisColumns) / 3;
        const int head_room = columns - kEllipsisColumns - tail_room;
        size_t head_end = 0;
        int head = 0;
        while (head_end < glyphs.size() && head + glyphs[head_end].columns <= head_room)
            head += glyphs[head_end++].columns;
        size_t tail_start = glyphs.size();
        int tail = 0;
        while (tail_start > head_end && tail + glyphs[tail_start - 1].columns <= tail_room)
            tail += glyphs[--tail_start].columns;
        for (size_t i = 0; i < head_end; i++)
            text += glyphs[i].text;
        text += kEllipsis;
        for (size_t i = tail_start; i < glyphs.size(); i++)
            text += glyphs[i].text;
        used = head + kEllipsisColumns + tail;
    }
    text.append(static_cast<size_t>(columns - used), ' ');
    return text;
}

} // namespace

std::string ProgressBoard::format_row(int width, const std::string &label, int64_t done, int64_t total,
                                      double rate, double seconds)
{
    const int room = width - 1;
    if (room <= 0)
        return "";
    // The label column is as wide as the progress fields leave it, within
    // bounds, but never so wide that the bytes done no longer fit.
    int label_columns = std::clamp(room - kGapColumns - kFieldsColumns, kLabelMin, kLabelMax);
    label_columns = std::max(0, std::min(label_columns, room - kGapColumns - kBytesColumns));
    std::string line;
    int fields_room = room;
    if (label_columns > 0) {
        line = fit_label(label, label_columns) + kGap;
        fields_room -= label_columns + kGapColumns;
    }
    char fields[kLineBuffer];
    // The progress line leaves the last column of the width it is given free.
    progress_format_line(fields, sizeof fields, fields_room + 1, done, total, rate, seconds, false);
    return line + fields;
}

std::string ProgressBoard::format_total(int width, int finished, int expected, int running, int64_t bytes,
                                        double rate, int failed)
{
    const int room = width - 1;
    if (room <= 0)
        return "";
    char text[64];
    const int counted = expected > 0 ? expected : finished;
    const char *noun = counted == 1 ? "file" : "files";
    if (expected > 0)
        snprintf(text, sizeof text, "%d of %d %s", finished, expected, noun);
    else
        snprintf(text, sizeof text, "%d %s", finished, noun);
    std::vector<std::string> fields{text};
    if (failed > 0)
        fields.push_back(std::to_string(failed) + " failed");
    progress_format_bytes(text, sizeof text, static_cast<double>(bytes));
    fields.emplace_back(text);
    fields.push_back(format_rate(rate));
    if (running > 0)
        fields.push_back(std::to_string(running) + " running");

    // Fields go from the right until the line fits; the first is cut.
    std::string line;
    for (size_t count = fields.size(); count > 0; count--) {
        line.clear();
        for (size_t i = 0; i < count; i++)
            line += (i > 0 ? ", " : "") + fields[i];
        if (line.size() <= static_cast<size_t>(room))
            break;
    }
    if (line.size() > static_cast<size_t>(room))
        line.resize(static_cast<size_t>(room));
    return line;
}

struct ProgressBoard::State {
    struct Sample {
        double time;
        int64_t arrived;
    };

    struct Row {
        std::string label;
        int64_t size = -1;
        int64_t done = 0;    // bytes of the file held: resumed ones and those since
        int64_t arrived = 0; // bytes this run received for it, the rate's measure
        std::deque<Sample> samples;
    };

    State(FILE *o, Mode m, int e) : out(o), mode(m), expected(e) {}

    // Everything below is guarded by mutex.
    std::mutex mutex;
    FILE *out;
    Mode mode;
    int expected;
    std::map<int, Row> rows; // the running downloads, in the order they were added
    int next_row = 0;
    int finished = 0; // completed
    int failed = 0;   // ended otherwise
    int64_t finished_bytes = 0;
    int64_t arrived = 0; // bytes this run received, all downloads
    double start = -1;   // when the first download was added
    double last_draw = -1;
    int drawn_lines = 0; // lines of the block on the screen
    bool closed = false;

    bool drawing() const { return mode == Mode::terminal && !closed; }

    int64_t bytes() const
    {
        int64_t sum = finished_bytes;
        for (const auto &[id, row] : rows)
            sum += row.done;
        return sum;
    }

    int expected_files() const
    {
        const int added = finished + static_cast<int>(rows.size());
        return expected > 0 ? std::max(expected, added) : 0;
    }

    // Bytes a second for a row over about the last kRateWindow seconds; -1
    // while its samples span too short a time to say.
    static double row_rate(Row &row, double now)
    {
        if (row.samples.empty() || now - row.samples.back().time >= kRedrawInterval)
            row.samples.push_back({now, row.arrived});
        // One sample beyond the window stays: after a stall it is the only
        // one that shows how little arrived.
        while (row.samples.size() > 1 && now - row.samples[1].time > kRateWindow)
            row.samples.pop_front();
        const Sample &oldest = row.samples.front();
        if (now - oldest.time < kRateMinSpan)
            return -1;
        return static_cast<double>(row.arrived - oldest.arrived) / (now - oldest.time);
    }

    static std::string row_line(int width, const Row &row, double rate)
    {
        double seconds = -1;
        if (row.size > 0 && row.done >= row.size)
            seconds = 0;
        else if (row.size > 0 && rate > 0)
            seconds = static_cast<double>(row.size - row.done) / rate;
        return format_row(width, row.label, row.done, row.size, rate, seconds);
    }

    std::string total_line(int width, double now, bool final) const
    {
        const double elapsed = start >= 0 ? now - start : 0;
        double rate = -1;
        if (elapsed >= kRateMinSpan || (final && elapsed > 0))
            rate = static_cast<double>(arrived) / elapsed;
        return format_total(width, finished, expected_files(), static_cast<int>(rows.size()), bytes(), rate, failed);
    }

    // Moves the cursor from the end of the block's last line to the start
    // of its first.
    std::string to_block_start() const
    {
        std::string text;
        if (drawn_lines > 1)
            text = "\033[" + std::to_string(drawn_lines - 1) + "A";
        return text + "\r";
    }

    // Erases the block, leaving the cursor where its first line was.
    std::string erase()
    {
        if (drawn_lines == 0)
            return "";
        std::string text = to_block_start() + "\033[K";
        for (int i = 1; i < drawn_lines; i++)
            text += "\033[B\033[K";
        if (drawn_lines > 1)
            text += "\033[" + std::to_string(drawn_lines - 1) + "A";
        drawn_lines = 0;
        return text;
    }

    // Draws the block over the one on the screen (if any), each line
    // written whole over the old one and the rest of it cleared, so that the
    // screen never shows a half-erased block.
    std::string draw(double now)
    {
        last_draw = now;
        std::string text;
        const TerminalSize size = terminal_size(out);
        // The block must fit the screen, or the cursor could not move up to
        // its start; one line stays for what was printed last.
        const int max_lines = std::max(1, size.rows - 1);
        const int running = static_cast<int>(rows.size());
        int shown = running;
        bool more_line = false;
        if (running + 1 > max_lines) {
            more_line = max_lines >= 2;
            shown = std::max(0, max_lines - 2);
        }

        std::vector<std::string> lines;
        int index = 0;
        for (auto &[id, row] : rows) {
            // Every row's rate is sampled, hidden ones too, so that a row
            // coming into view shows a rate at once.
            const double rate = row_rate(row, now);
            if (index++ < shown)
                lines.push_back(row_line(size.columns, row, rate));
        }
        if (more_line) {
            std::string line = "+" + std::to_string(running - shown) + " more";
            line.resize(std::min(line.size(), static_cast<size_t>(std::max(0, size.columns - 1))));
            lines.push_back(std::move(line));
        }
        lines.push_back(total_line(size.columns, now, false));

        // A shorter block (rows gone, a smaller window) would leave old
        // lines below it.
        if (static_cast<int>(lines.size()) < drawn_lines)
            text = erase();
        text += drawn_lines > 0 ? to_block_start() : "\r";
        for (size_t i = 0; i < lines.size(); i++) {
            if (i > 0)
                text += "\n\r";
            text += lines[i];
            text += "\033[K";
        }
        drawn_lines = static_cast<int>(lines.size());
        return text;
    }

    // A redraw if the last one is old enough.
    std::string draw_if_due()
    {
        if (!drawing())
            return "";
        const double now = now_seconds();
        if (last_draw >= 0 && now - last_draw < kRedrawInterval)
            return "";
        return draw(now);
    }

    // A line above the block: the block erased, the line printed, the block
    // drawn again beneath it if it was on the screen.
    std::string print_above(const std::string &line)
    {
        const bool redraw = drawing() && drawn_lines > 0;
        std::string text = erase();
        text += line;
        text += '\n';
        if (redraw)
            text += draw(now_seconds());
        return text;
    }

    void write(const std::string &text)
    {
        if (text.empty())
            return;
        fwrite(text.data(), 1, text.size(), out);
        fflush(out);
    }
};

ProgressBoard::ProgressBoard(FILE *out, Mode mode, int expected_files)
    : state_(std::make_unique<State>(out, mode, expected_files))
{
}

ProgressBoard::~ProgressBoard()
{
    // A destructor must not throw; a board that cannot write its last line
    // has nothing better to do.
    try {
        close();
    } catch (...) {
    }
}

int ProgressBoard::add(const std::string &label)
{
    State &s = *state_;
    std::lock_guard lock(s.mutex);
    const double now = now_seconds();
    if (s.start < 0)
        s.start = now;
    const int id = s.next_row++;
    State::Row &row = s.rows[id];
    row.label = label;
    row.samples.push_back({now, 0});
    s.write(s.draw_if_due());
    return id;
}

void ProgressBoard::set_size(int row, int64_t size, int64_t held)
{
    State &s = *state_;
    std::lock_guard lock(s.mutex);
    auto it = s.rows.find(row);
    if (it == s.rows.end())
        return;
    it->second.size = size;
    it->second.done = held;
    s.write(s.draw_if_due());
}

void ProgressBoard::advance(int row, int64_t n)
{
    State &s = *state_;
    std::lock_guard lock(s.mutex);
    auto it = s.rows.find(row);
    if (it == s.rows.end())
        return;
    it->second.done += n;
    it->second.arrived += n;
    s.arrived += n;
    s.write(s.draw_if_due());
}

void ProgressBoard::finish(int row, const std::string &line, bool completed)
{
    State &s = *state_;
    std::lock_guard lock(s.mutex);
    auto it = s.rows.find(row);
    if (it != s.rows.end()) {
        (completed ? s.finished : s.failed)++;
        s.finished_bytes += it->second.done;
        s.rows.erase(it);
    }
    if (s.mode == Mode::quiet)
        return;
    if (!s.drawing()) {
        if (!line.empty())
            s.write(line + "\n");
        return;
    }
    // The row goes from the screen even when there is no line to print.
    std::string text = s.erase();
    if (!line.empty())
        text += line + "\n";
    text += s.draw(now_seconds());
    s.write(text);
}

void ProgressBoard::print_always(const std::string &line)
{
    State &s = *state_;
    std::lock_guard lock(s.mutex);
    s.write(s.print_above(line));
}

void ProgressBoard::close()
{
    State &s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.closed)
        return;
    if (s.mode == Mode::terminal) {
        std::string text = s.erase();
        if (s.start >= 0)
            text += "\r" + s.total_line(terminal_size(s.out).columns, now_seconds(), true) + "\033[K\n";
        s.write(text);
    }
    s.closed = true;
}

} // namespace orvfetch::download

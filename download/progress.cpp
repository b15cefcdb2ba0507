// SPDX-License-Identifier: MIT
// The progress line: bytes, percent and bar (size known), rate, time left.
#include "download/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

constexpr double kRedrawInterval = 0.1; // seconds: at most ten redraws a second
constexpr double kRateWindow = 3.0;     // seconds of recent samples the rate is taken over
constexpr double kRateMinSpan = 0.5;    // shorter spans give no trustworthy rate yet
constexpr int kDefaultWidth = 80;       // when the terminal cannot tell its width
constexpr int kMaxLineWidth = 200;      // the line buffer below holds this and a NUL
constexpr int kBarMin = 10;             // a narrower bar says nothing; it is dropped
constexpr int kBarMax = 40;
constexpr char kGap[] = "  ";
constexpr int kBytesWidth = 10;     // "1023.9 KiB"
constexpr size_t kRateWidth = 12;   // "1023.9 KiB/s"
constexpr size_t kTimeWidth = 11;   // "ETA 9:59:59"

double monotonic_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void format_duration(char *buf, size_t size, double seconds)
{
    long s = static_cast<long>(seconds + 0.5);
    if (s >= 3600)
        snprintf(buf, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(buf, size, "%ld:%02ld", s / 60, s % 60);
}

// Columns of the terminal behind out; asked at every redraw, so that a
// resized window is followed.
int terminal_width(FILE *out)
{
    winsize ws{};
    int fd = fileno(out);
    if (fd >= 0 && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return kDefaultWidth;
}

} // namespace

void progress_format_bytes(char *buf, size_t size, double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        unit++;
    }
    if (unit == 0)
        snprintf(buf, size, "%.0f %s", bytes, units[unit]);
    else
        snprintf(buf, size, "%.1f %s", bytes, units[unit]);
}

void progress_format_line(char *buf, size_t size, int width, int64_t done, int64_t total,
                          double rate, double seconds, bool final)
{
    const bool sized = total > 0;
    char text[32];

    // Fields have fixed widths (the time left at its widest), so that
    // neither the text nor the bar shifts as the numbers change.
    char done_text[32], total_text[32] = "";
    progress_format_bytes(done_text, sizeof done_text, static_cast<double>(done));
    snprintf(text, sizeof text, "%*s", kBytesWidth, done_text);
    std::string counts = text;
    if (sized) {
        progress_format_bytes(total_text, sizeof total_text, static_cast<double>(total));
        counts = counts + " / " + total_text;
    }

    double fraction = 0;
    std::string percent;
    if (sized) {
        fraction = static_cast<double>(done) / static_cast<double>(total);
        if (fraction > 1)
            fraction = 1;
        snprintf(text, sizeof text, "%3d%%", static_cast<int>(fraction * 100));
        percent = text;
    }

    std::string rate_field;
    if (rate >= 0) {
        progress_format_bytes(text, sizeof text, rate);
        rate_field = std::string(text) + "/s";
    } else {
        rate_field = "-- B/s";
    }
    if (rate_field.size() < kRateWidth)
        rate_field.insert(0, kRateWidth - rate_field.size(), ' ');

    std::string time_field;
    if (final || sized) {
        if (seconds >= 0)
            format_duration(text, sizeof text, seconds);
        else
            snprintf(text, sizeof text, "--:--");
        time_field = std::string(final ? "in " : "ETA ") + text;
    }

    // Fields in order of importance; a narrow terminal loses them from the
    // end, the bar first.
    const int room = (width > kMaxLineWidth ? kMaxLineWidth : width) - 1;
    std::string fields[] = {counts, percent, rate_field, time_field};
    int count = 4;
    auto length = [&](int n, int bar, size_t last_width) {
        size_t len = 0;
        for (int i = 0; i < n; i++)
            if (!fields[i].empty())
                len += (len > 0 ? strlen(kGap) : 0) +
                       (i == 3 && fields[i].size() < last_width ? last_width : fields[i].size());
        if (bar > 0)
            len += strlen(kGap) + static_cast<size_t>(bar) + 2;
        return static_cast<int>(len);
    };
    int bar = 0;
    if (sized) {
        bar = room - length(count, 0, kTimeWidth) - static_cast<int>(strlen(kGap)) - 2;
        if (bar > kBarMax)
            bar = kBarMax;
        if (bar < kBarMin)
            bar = 0;
    }
    while (count > 1 && length(count, bar, 0) > room)
        count--;

    std::string line;
    for (int i = 0; i < count; i++) {
        if (fields[i].empty())
            continue;
        if (!line.empty())
            line += kGap;
        line += fields[i];
        if (i == 1 && bar > 0) {
            int filled = static_cast<int>(fraction * bar);
            line += kGap;
            line += '[';
            line.append(static_cast<size_t>(filled), '#');
            line.append(static_cast<size_t>(bar - filled), '-');
            line += ']';
        }
    }
    if (line.size() > static_cast<size_t>(room > 0 ? room : 0))
        line.resize(static_cast<size_t>(room > 0 ? room : 0));
    snprintf(buf, size, "%s", line.c_str());
}

Progress::Progress(FILE *out, int64_t total, bool enabled, int64_t done)
    : out_(out), total_(total), enabled_(enabled), done_(done), start_done_(done),
      start_(monotonic_seconds())
{
    if (!enabled_)
        return;
    sample(start_);
    draw(start_, false);
}

void Progress::advance(int64_t n)
{
    done_ += n;
    if (!enabled_)
        return;
    double now = monotonic_seconds();
    if (now - last_draw_ >= kRedrawInterval) {
        sample(now);
        draw(now, false);
    }
}

void Progress::finish()
{
    if (!enabled_)
        return;
    draw(monotonic_seconds(), true);
    fputc('\n', out_);
    fflush(out_);
}

void Progress::stop()
{
    if (!enabled_)
        return;
    draw(monotonic_seconds(), false);
    fputc('\n', out_);
    fflush(out_);
}

void Progress::sample(double now)
{
    samples_[sample_next_] = Sample{now, done_};
    sample_next_ = (sample_next_ + 1) % kRateSamples;
    if (sample_count_ < kRateSamples)
        sample_count_++;
}

// Bytes a second over about the last kRateWindow seconds; -1 while the
// samples span too short a time to say.
double Progress::recent_rate(double now) const
{
    const Sample *oldest = nullptr;
    for (int i = 0; i < sample_count_; i++) {
        const Sample &s = samples_[(sample_next_ - 1 - i + kRateSamples) % kRateSamples];
        oldest = &s;
        // The first sample beyond the window is included: after a stall it
        // is the only one that shows how little arrived.
        if (now - s.time > kRateWindow)
            break;
    }
    if (oldest == nullptr || now - oldest->time < kRateMinSpan)
        return -1;
    return static_cast<double>(done_ - oldest->done) / (now - oldest->time);
}

void Progress::draw(double now, bool final)
{
    last_draw_ = now;
    double elapsed = now - start_;
    double rate, seconds;
    if (final) {
        rate = elapsed > 0 ? static_cast<double>(done_ - start_done_) / elapsed : -1;
        seconds = elapsed;
    } else {
        rate = recent_rate(now);
        seconds = -1;
        if (rate > 0 && total_ > 0)
            seconds = static_cast<double>(total_ > done_ ? total_ - done_ : 0) / rate;
        else if (total_ > 0 && done_ >= total_)
            seconds = 0;
    }

    char line[kMaxLineWidth + 1];
    progress_format_line(line, sizeof line, terminal_width(out_), done_, total_, rate, seconds,
                         final);
    // Back to the line's start; blanks cover what a longer earlier line left,
    // without relying on the terminal's escape sequences.
    size_t len = strlen(line);
    int pad = drawn_len_ > len ? static_cast<int>(drawn_len_ - len) : 0;
    fprintf(out_, "\r%s%*s", line, pad, "");
    if (pad > 0)
        fprintf(out_, "\r%s", line);
    drawn_len_ = len;
    fflush(out_);
}

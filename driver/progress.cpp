// The progress line: bytes, percent and bar (size known), rate, time left.
#include "driver/progress.h"

#include <cstring>

namespace {

constexpr double kRedrawInterval = 0.1; // seconds: at most ten redraws a second
constexpr int kBarWidth = 30;

// The monotonic clock keeps elapsed time and rates steady when the wall clock is set.
double monotonic_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void format_duration(char *buf, size_t size, double seconds)
{
    // Rounds to the nearest second: 59.6 gives "1:00", 3725.4 gives "1:02:05".
    long s = static_cast<long>(seconds + 0.5);
    if (s >= 3600)
        snprintf(buf, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(buf, size, "%ld:%02ld", s / 60, s % 60);
}

} // namespace

void progress_format_bytes(char *buf, size_t size, double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Divides by 1024 until under 1024 or at TiB: 1572864 gives 1536, then 1.5, printed "1.5 MiB";
    // plain bytes get no decimals.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        unit++;
    }
    if (unit == 0)
        snprintf(buf, size, "%.0f %s", bytes, units[unit]);
    else
        snprintf(buf, size, "%.1f %s", bytes, units[unit]);
}

Progress::Progress(FILE *out, int64_t total, bool enabled)
    : out_(out), total_(total), enabled_(enabled), start_(monotonic_seconds())
{
}

void Progress::advance(int64_t n)
{
    // Bytes are counted even when disabled; the first enabled call draws, since last_draw_ starts
    // at -1.
    done_ += n;
    if (!enabled_)
        return;
    double now = monotonic_seconds();
    if (last_draw_ < 0 || now - last_draw_ >= kRedrawInterval)
        draw(now);
}

void Progress::finish()
{
    if (!enabled_)
        return;
    draw(monotonic_seconds());
    fputc('\n', out_);
    fflush(out_);
}

void Progress::draw(double now)
{
    last_draw_ = now;
    double elapsed = now - start_;
    // The rate is the average since construction, 0 before any time has passed.
    double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;

    char done[32], rate_text[32], left[32] = "--:--";
    progress_format_bytes(done, sizeof done, static_cast<double>(done_));
    progress_format_bytes(rate_text, sizeof rate_text, rate);

    char line[160];
    if (total_ > 0) {
        char total[32];
        progress_format_bytes(total, sizeof total, static_cast<double>(total_));
        double fraction = static_cast<double>(done_) / static_cast<double>(total_);
        // Clamped so that more bytes than announced still fill the bar exactly and stop at 100%.
        if (fraction > 1)
            fraction = 1;
        char bar[kBarWidth + 1];
        // Truncated: 45 of 100 bytes fills 13 of the 30 columns and shows 45%.
        int filled = static_cast<int>(fraction * kBarWidth);
        memset(bar, '#', filled);
        memset(bar + filled, '-', kBarWidth - filled);
        bar[kBarWidth] = '\0';
        // Without a rate the time left stays "--:--"; a total already passed counts as nothing
        // left.
        if (rate > 0)
            format_duration(left, sizeof left,
                            static_cast<double>(total_ - done_ > 0 ? total_ - done_ : 0) / rate);
        snprintf(line, sizeof line, "%10s / %-10s %3d%% [%s] %10s/s  ETA %s", done, total,
                 static_cast<int>(fraction * 100), bar, rate_text, left);
    } else {
        snprintf(line, sizeof line, "%10s  %10s/s", done, rate_text);
    }
    // \r returns to the line start; \033[K clears what a longer earlier line left.
    fprintf(out_, "\r%s\033[K", line);
    // The line ends without a newline, so the flush is what puts it on screen.
    fflush(out_);
}

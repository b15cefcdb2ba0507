// SPDX-License-Identifier: MIT
// A one-line progress display for a terminal, redrawn in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

class Progress {
public:
    // total is the expected size in bytes, negative when unknown; done is
    // what a resumed download already holds, counted in the bytes shown but
    // not in the rates.  An enabled display draws its first line at once, so
    // that a slow first byte does not leave the user looking at nothing; a
    // disabled one draws nothing at all.
    Progress(FILE *out, int64_t total, bool enabled, int64_t done = 0);

    // Counts n more bytes and redraws, at most ten times a second.
    void advance(int64_t n);

    // Draws the final state (average rate and time taken) and ends the line,
    // if anything was drawn.
    void finish();

    // Ends the line as it stands, for a transfer that stops short: what
    // follows is printed on a line of its own.
    void stop();

private:
    // The rate shown is measured over the last few seconds, so that it
    // follows changes in speed instead of averaging over the whole download.
    static constexpr int kRateSamples = 32;
    struct Sample {
        double time;
        int64_t done;
    };

    void draw(double now, bool final);
    void sample(double now);
    double recent_rate(double now) const;

    FILE *out_;
    int64_t total_;
    bool enabled_;
    int64_t done_;
    int64_t start_done_; // bytes held before this transfer began
    double start_;
    double last_draw_ = -1;
    size_t drawn_len_ = 0;
    Sample samples_[kRateSamples] = {};
    int sample_count_ = 0;
    int sample_next_ = 0;
};

// Formats a byte count as "512 B", "1.5 KiB", "12.3 MiB", ... into buf.
void progress_format_bytes(char *buf, size_t size, double bytes);

// Lays out one progress line of at most width - 1 characters (the last
// column is left free so that the terminal never wraps it): bytes so far,
// and with a known total (total > 0) the total, percent and a bar that takes
// the room left; then the rate (negative: not known yet) and either the time
// left ("ETA m:ss") or, when final, the time taken ("in m:ss").  The bar is
// dropped on a narrow terminal, then the fields from the right.
void progress_format_line(char *buf, size_t size, int width, int64_t done, int64_t total,
                          double rate, double seconds, bool final);

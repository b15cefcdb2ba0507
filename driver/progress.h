// A one-line progress display for a terminal, redrawn in place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

class Progress {
public:
    // total is the expected size in bytes, negative when unknown.  A
    // disabled display draws nothing at all.
    Progress(FILE *out, int64_t total, bool enabled);

    // Counts n more bytes and redraws, at most ten times a second.
    void advance(int64_t n);

    // Draws the final state and ends the line, if anything was drawn.
    void finish();

private:
    void draw(double now);

    FILE *out_;
    int64_t total_;
    bool enabled_;
    int64_t done_ = 0;
    double start_;
    double last_draw_ = -1;
};

// Formats a byte count as "512 B", "1.5 KiB", "12.3 MiB", ... into buf.
void progress_format_bytes(char *buf, size_t size, double bytes);

// SPDX-License-Identifier: MIT
// Progress of several downloads at once.  On a terminal: one line per
// running download and a total line beneath them, redrawn in place and
// fitting the terminal's width, with finished files scrolling above as one
// line each.  Without a terminal: one line per finished file.  Quiet: only
// the lines printed with print_always.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace orvfetch::download {

class ProgressBoard {
public:
    enum class Mode {
        terminal, // redrawn block (the caller checked that out is a tty)
        lines,    // one line per finished file
        quiet,    // nothing but print_always
    };

    // out is not owned and must outlive the board; expected_files is the
    // number of downloads the total line counts against (0: unknown).
    ProgressBoard(FILE *out, Mode mode, int expected_files);
    // Erases the block (the total line stays as last drawn).
    ~ProgressBoard();
    ProgressBoard(const ProgressBoard &) = delete;
    ProgressBoard &operator=(const ProgressBoard &) = delete;

    // All members below are safe to call from any thread.

    // Adds a running download labelled `label` (its file name); returns its
    // row id for the calls below.
    int add(const std::string &label);
    // The download now knows its size (-1: unknown) and holds `held` bytes
    // already (resumed data: shown in the bytes, not counted in the rate).
    void set_size(int row, int64_t size, int64_t held);
    // n more bytes arrived; redraws at most ten times a second.
    void advance(int row, int64_t n);
    // The download ended: its row goes, and `line` (may be empty: nothing)
    // is printed above the block in terminal and lines modes.
    void finish(int row, const std::string &line);
    // Prints a line above the block in every mode, quiet included (errors).
    void print_always(const std::string &line);
    // Draws the final total line (terminal mode) and stops redrawing.
    void close();

    // Lays out the total line into at most width - 1 columns: files done of
    // expected, bytes, rate.  Exposed for tests.
    static std::string format_total(int width, int finished, int expected, int running, int64_t bytes,
                                    double rate);
    // Lays out one running download's line into at most width - 1 columns:
    // the label (shortened from the middle when too long), then the fields
    // of the one-line progress display.  Exposed for tests.
    static std::string format_row(int width, const std::string &label, int64_t done, int64_t total,
                                  double rate, double seconds);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace orvfetch::download

// SPDX-License-Identifier: MIT
// Progress of several downloads at once.  On a terminal: one line per
// running download and a total line beneath them, redrawn in place and
// fitting the terminal's width, with finished files scrolling above as one
// line each.  Without a terminal: one line per finished file.  Quiet: only
// the lines printed with print_always.
//
// While a board draws on a terminal it owns the cursor: everything else the
// program prints on that stream goes through print_always, or the block
// would be redrawn over it.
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
    // number of downloads the total line counts against (0: unknown; more
    // downloads added than expected raise it).
    ProgressBoard(FILE *out, Mode mode, int expected_files);
    // Closes the board if close() was not called.
    ~ProgressBoard();
    ProgressBoard(const ProgressBoard &) = delete;
    ProgressBoard &operator=(const ProgressBoard &) = delete;

    // All members below are safe to call from any thread; each writes what
    // it draws or prints whole, in the calling thread.  Calls naming a row
    // that is not running are ignored (finish still prints its line).

    // Adds a running download labelled `label` (its file name; characters
    // that would steer the terminal are shown as '?'); returns its row id
    // for the calls below.
    int add(const std::string &label);
    // The download now knows its size (-1: unknown) and holds `held` bytes
    // already (resumed data: shown in the bytes, not counted in the rate).
    // A new attempt calls it again: the row's bytes start over from held.
    void set_size(int row, int64_t size, int64_t held);
    // n more bytes arrived; redraws at most ten times a second.
    void advance(int row, int64_t n);
    // The download ended: its row goes, and `line` (may be empty: nothing)
    // is printed as given above the block in terminal and lines modes.  A
    // completed one counts as a finished file, any other as a failed one.
    void finish(int row, const std::string &line, bool completed = true);
    // Prints a line above the block in every mode, quiet included (errors).
    void print_always(const std::string &line);
    // Terminal mode: erases the block and, if any download was added,
    // prints the final total line (rate averaged over the whole run) on a
    // line of its own.  Then the board draws no more: later finish lines are
    // printed as in lines mode.  Calls after the first do nothing.
    void close();

    // Lays out the total line into at most width - 1 columns: files done of
    // expected (just files done when expected is 0), the number failed if
    // any, bytes, rate (negative: not known yet) and, if any, the number
    // running; fields go from the right when the width is short.  Exposed
    // for tests.
    static std::string format_total(int width, int finished, int expected, int running, int64_t bytes,
                                    double rate, int failed = 0);
    // Lays out one running download's line into at most width - 1 columns:
    // the label in a column of its own (shortened from the middle when too
    // long), then the fields of the one-line progress display: bytes done of
    // total (negative: unknown), percent, bar, rate (negative: not known
    // yet), time left (negative: not known).  Exposed for tests.
    static std::string format_row(int width, const std::string &label, int64_t done, int64_t total,
                                  double rate, double seconds);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace orvfetch::download

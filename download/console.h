// SPDX-License-Identifier: MIT
// A console for a program's messages: each one written whole, so that
// downloads running side by side never interleave their lines.
#pragma once

#include <cstdio>

namespace orvfetch::download {

class Console {
public:
    // out is not owned; it must outlive the console.
    explicit Console(FILE *out) : out_(out) {}

    // Writes one message formatted as printf does, whole, under the stream's
    // lock; it is not flushed.
    __attribute__((format(printf, 2, 3))) void print(const char *format, ...) const;

    // Flushes what was written so far.
    void flush() const { fflush(out_); }

    FILE *stream() const { return out_; }

private:
    FILE *out_;
};

} // namespace orvfetch::download

// SPDX-License-Identifier: MIT
// The check that a server's answer continues the bytes a download holds.
#pragma once

#include <cstdint>

#include <fetch/fetch.h>

namespace orvfetch::download {

// What the data held belongs to.
struct Held {
    int64_t offset; // bytes held, and the offset the request asked for
    int64_t size;   // whole size of the answer they came from (-1: none yet)
    int64_t mtime;  // and its Last-Modified (0: none)
};

enum class Continuation {
    fresh,       // nothing was held: the answer starts the file
    continues,   // the answer carries the bytes after those held
    whole_again, // the server ignored the range and sent the whole same file
    changed,     // the file on the server is another one: start over
};

// Decides whether an answer continues the data held: it must start at the
// offset asked (`answered` is the URL record after the get, whose offset
// says where the delivered data begins) and announce the same size and date
// as the answer the data came from.  The one exception is the server's
// refusal of a range that starts at the very end (the data held is the whole
// file already): it confirms the size but carries no date.
Continuation check_continuation(const Held &held, const FetchUrl &answered, const FetchUrlInfo &info);

} // namespace orvfetch::download

// SPDX-License-Identifier: MIT
// The partial file a download writes into before it is renamed into place,
// and the trailer that lets a later run resume it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvfetch::download {

// A partial file kept for a later run ends in a trailer of this many bytes:
// the answer's whole size and Last-Modified, which the next run's answer
// must repeat before the data is trusted.  The text with two numbers of up
// to 20 characters each fits with room to spare.
inline constexpr size_t kTrailerSize = 128;

// Formats the trailer for a file of the given size and date into buf
// (kTrailerSize bytes, not NUL-terminated): the text, blanks, a newline.
void format_trailer(char *buf, int64_t size, int64_t mtime);

// What an earlier run left to resume from.  The caller owns fd (-1: none).
struct EarlierPart {
    int fd = -1;
    int64_t have = 0;  // bytes of data before the trailer
    int64_t size = -1; // the whole size the earlier answer announced
    int64_t mtime = 0; // its Last-Modified
};

// Opens the partial file `name` in dir_fd that an earlier run kept, if it is
// one: a regular file (never through a symbolic link), owned by us, with a
// single link and a well-formed trailer that agrees with its length and
// carries a size and a date (without a date nothing tells a changed file of
// the same size apart).  Anything else is left alone (creating the new file
// replaces it) and yields fd -1.
EarlierPart open_earlier_part(int dir_fd, const char *name);

// Creates a fresh, empty partial file `name` in dir_fd, replacing whatever
// had the name (a link is removed, not followed).  Returns the descriptor,
// owned by the caller, or -1 with errno set (a directory of that name, for
// instance).
int create_part(int dir_fd, const char *name);

// Writes all of buf to fd.  Returns 0, or -1 with errno set (a short write
// with no error counts as a full disk).
int write_all(int fd, const char *buf, size_t len);

// Cuts the file at `have` bytes and appends the trailer for size and mtime,
// synced so that a crash cannot leave a trailer that vouches for data never
// written.  Returns false (errno set) when the file could not be kept whole;
// the caller then removes it.
bool write_trailer(int fd, int64_t have, int64_t size, int64_t mtime);

} // namespace orvfetch::download

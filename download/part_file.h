// SPDX-License-Identifier: MIT
// The partial file a download writes into before it is renamed into place,
// and the trailer that lets a later run resume it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "download/ranges.h"

namespace orvfetch::download {

// A partial file kept for a later run ends in a trailer of this many bytes:
// the answer's whole size and Last-Modified, which the next run's answer
// must repeat before the data is trusted.  The text with two numbers of up
// to 20 characters each fits with room to spare.
inline constexpr size_t kTrailerSize = 128;

// Formats the trailer for a file of the given size and date into buf
// (kTrailerSize bytes, not NUL-terminated): the text, blanks, a newline.
void format_trailer(char *buf, int64_t size, int64_t mtime);

// A partial file whose data has gaps (several ranged connections were cut
// short) keeps the whole file's length of data, holes included, and then a
// trailer of this many bytes: the size, the date and the ranges held, at
// most kMaxRecordedRanges of them (each line takes at most 42 bytes).
inline constexpr size_t kRangeTrailerSize = 4096;
inline constexpr size_t kMaxRecordedRanges = 64;

// What an earlier run left to resume from.  The caller owns fd (-1: none).
struct EarlierPart {
    int fd = -1;
    RangeSet held;     // the bytes of the file it holds
    int64_t size = -1; // the whole size the earlier answer announced
    int64_t mtime = 0; // its Last-Modified
};

// Opens the partial file `name` in dir_fd that an earlier run kept, if it is
// one: a regular file (never through a symbolic link), owned by us, with a
// single link and a well-formed trailer of either kind that agrees with its
// length and carries a size and a date (without a date nothing tells a
// changed file of the same size apart).  Anything else is left alone and
// yields fd -1; `exists` then says whether something else has the name.
EarlierPart open_earlier_part(int dir_fd, const char *name, bool *exists = nullptr);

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

// Keeps the data held in fd for a later run: the plain trailer when it is
// one range from byte 0, else the file cut at size and the range trailer
// (the smallest ranges dropped past kMaxRecordedRanges), synced as above.
bool keep_partial(int fd, const RangeSet &held, int64_t size, int64_t mtime);

} // namespace orvfetch::download

// SPDX-License-Identifier: MIT
// The checks that a file may grow: its largest size and the free space left
// on its file system.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace orvfetch::download {

// True when the file system holding fd has fewer than bytes free (a file
// system that cannot tell is taken to have room).
bool space_below(int fd, uint64_t bytes);

// Checks, for one download whose body has no announced size, each addition
// before it is written: the file must stay within max_size, and the free
// space is checked again before each further kSpaceCheckInterval bytes.
class GrowthCheck {
public:
    // While a body without an announced size flows, the free space is
    // checked again before each further this many bytes are written.
    static constexpr int64_t kSpaceCheckInterval = int64_t(1) << 20;

    // The first addition past `have` has the free space checked.
    explicit GrowthCheck(int64_t have) : next_check_(have) {}

    // The file fd holds `have` bytes and n more are about to be written; it
    // may hold at most max_size bytes and must leave reserve bytes free.  The
    // limits are taken at each call, so that a caller may change them while
    // the body flows.  Returns 0, EFBIG (past the largest size) or ENOSPC
    // (the free space down to the reserve).
    int check(int fd, int64_t have, ssize_t n, int64_t max_size, uint64_t reserve);

private:
    int64_t next_check_; // where the free space is checked again
};

} // namespace orvfetch::download

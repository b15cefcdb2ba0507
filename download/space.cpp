// SPDX-License-Identifier: MIT
// The size and free-space checks.
#include "download/space.h"

#include <cerrno>
#include <sys/statvfs.h>

namespace orvfetch::download {

// Free space is f_bavail blocks times f_frsize; a failing fstatvfs yields false.
bool space_below(int fd, uint64_t bytes)
{
    struct statvfs fs;
    return fstatvfs(fd, &fs) == 0 && static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < bytes;
}

int GrowthCheck::check(int fd, int64_t have, ssize_t n, int64_t max_size, uint64_t reserve)
{
    if (have + n > max_size)
        return EFBIG;
    // next_check_ starts at have, so the first non-empty addition is checked, then the first one
    // passing 1 MiB beyond the last check; it needs reserve plus that MiB free, and an overflowing
    // sum counts as no room.
    if (have + n > next_check_) {
        uint64_t wanted;
        if (__builtin_add_overflow(reserve, static_cast<uint64_t>(kSpaceCheckInterval), &wanted) ||
            space_below(fd, wanted))
            return ENOSPC;
        next_check_ = have + kSpaceCheckInterval;
    }
    return 0;
}

} // namespace orvfetch::download

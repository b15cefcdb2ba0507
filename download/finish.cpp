// SPDX-License-Identifier: MIT
// The durable finish: fsync, rename, fsync of the directory.
#include "download/finish.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvfetch::download {

int durable_finish(int part_fd, int dir_fd, const char *part_name, const char *final_name, bool replace,
                   int64_t mtime, bool sync)
{
    int err = 0;
    if (mtime > 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
        if (futimens(part_fd, times) != 0)
            err = errno;
    }
    if (err == 0 && sync && fsync(part_fd) != 0)
        err = errno;
    if (close(part_fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && renameat2(dir_fd, part_name, dir_fd, final_name, replace ? 0 : RENAME_NOREPLACE) != 0)
        err = errno;
    if (err != 0 || !sync)
        return err;
    // The rename is only durable once the directory is.
    int dir = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

} // namespace orvfetch::download

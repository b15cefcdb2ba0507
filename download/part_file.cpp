// SPDX-License-Identifier: MIT
// The partial file: opening an earlier run's, creating a fresh one, the
// trailer kept at its end between runs.
#include "download/part_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvfetch::download {

namespace {

// The trailer's text; its format is what earlier runs wrote, so that their
// partial files are still resumed.
constexpr char kTrailerFormat[] = "orvane-trial partial download: size %lld, modified %lld";
static_assert(sizeof kTrailerFormat - 1 - 2 * 4 + 2 * 20 < kTrailerSize);

} // namespace

void format_trailer(char *buf, int64_t size, int64_t mtime)
{
    char text[kTrailerSize];
    int len = snprintf(text, sizeof text, kTrailerFormat, static_cast<long long>(size),
                       static_cast<long long>(mtime));
    memset(buf, ' ', kTrailerSize);
    memcpy(buf, text, static_cast<size_t>(len));
    buf[kTrailerSize - 1] = '\n';
}

EarlierPart open_earlier_part(int dir_fd, const char *name)
{
    EarlierPart part;
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return part;
    int fd = openat(dir_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return part;
    struct stat opened;
    char trailer[kTrailerSize + 1] = "";
    long long size = -1, mtime = 0;
    bool ours = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_ino == st.st_ino &&
                opened.st_dev == st.st_dev && opened.st_uid == geteuid() && opened.st_nlink == 1 &&
                opened.st_size > static_cast<off_t>(kTrailerSize) &&
                pread(fd, trailer, kTrailerSize, opened.st_size - static_cast<off_t>(kTrailerSize)) ==
                    static_cast<ssize_t>(kTrailerSize) &&
                sscanf(trailer, kTrailerFormat, &size, &mtime) == 2;
    int64_t have = ours ? opened.st_size - static_cast<off_t>(kTrailerSize) : 0;
    if (ours) {
        // Only a trailer exactly as this code writes it counts.
        char expected[kTrailerSize];
        format_trailer(expected, size, mtime);
        ours = memcmp(expected, trailer, kTrailerSize) == 0 && size > 0 && mtime > 0 && have <= size;
    }
    if (!ours) {
        close(fd);
        return part;
    }
    part.fd = fd;
    part.have = have;
    part.size = size;
    part.mtime = mtime;
    return part;
}

int create_part(int dir_fd, const char *name)
{
    if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT)
        return -1;
    return openat(dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return -1;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

bool write_trailer(int fd, int64_t have, int64_t size, int64_t mtime)
{
    char trailer[kTrailerSize];
    format_trailer(trailer, size, mtime);
    return ftruncate(fd, have) == 0 &&
           pwrite(fd, trailer, kTrailerSize, have) == static_cast<ssize_t>(kTrailerSize) && fsync(fd) == 0;
}

} // namespace orvfetch::download

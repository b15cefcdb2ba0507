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
// The format's length, less its NUL and the four characters of each of the two "%lld", plus two
// numbers of up to 20 characters, must stay below kTrailerSize so that the final byte is left for
// the newline.
static_assert(sizeof kTrailerFormat - 1 - 2 * 4 + 2 * 20 < kTrailerSize);

constexpr char kRangeHeadFormat[] = "orvfetch partial download in ranges: size %lld, modified %lld, ranges %zu\n";
constexpr char kRangeFormat[] = "%lld-%lld\n";
// A generous bound: the head counted with its conversion specifiers, three numbers, and 64 range
// lines of two numbers, a dash and a newline each, all strictly below the size so that the last
// byte stays free for the newline.
static_assert(sizeof kRangeHeadFormat + 3 * 20 + kMaxRecordedRanges * (2 * 20 + 2) < kRangeTrailerSize);

// Formats the range trailer into buf (kRangeTrailerSize bytes): the text,
// blanks, a newline.
void format_range_trailer(char *buf, const RangeSet &held, int64_t size, int64_t mtime)
{
    // Blanks first, so every byte after the text is a space.
    memset(buf, ' ', kRangeTrailerSize);
    // used adds up the lengths snprintf returns; the static_assert above keeps the text
    // untruncated, so buf + used never passes the buffer.
    size_t used = static_cast<size_t>(snprintf(buf, kRangeTrailerSize, kRangeHeadFormat, static_cast<long long>(size),
                                               static_cast<long long>(mtime), held.ranges().size()));
    for (const ByteRange &r : held.ranges())
        used += static_cast<size_t>(snprintf(buf + used, kRangeTrailerSize - used, kRangeFormat,
                                             static_cast<long long>(r.begin), static_cast<long long>(r.end)));
    // The blank replaces the NUL the last snprintf wrote, so the buffer compares byte for byte
    // with one read back.
    buf[used] = ' '; // snprintf's NUL
    buf[kRangeTrailerSize - 1] = '\n';
}

// Reads the range trailer of a file of file_size bytes; true when it is
// well-formed, exactly as format_range_trailer writes it, and agrees with
// the length.
bool read_range_trailer(int fd, int64_t file_size, EarlierPart &part)
{
    if (file_size <= static_cast<int64_t>(kRangeTrailerSize))
        return false;
    // The extra byte stays zero, so sscanf sees a terminated string.
    char trailer[kRangeTrailerSize + 1] = "";
    if (pread(fd, trailer, kRangeTrailerSize, file_size - static_cast<int64_t>(kRangeTrailerSize)) !=
        static_cast<ssize_t>(kRangeTrailerSize))
        return false;
    long long size = -1, mtime = 0;
    size_t count = 0;
    int used = 0;
    // %n stays 0 unless the whole head matched. The size must equal the file's length without the
    // trailer, because a ranged partial file keeps the whole length, holes included.
    if (sscanf(trailer, "orvfetch partial download in ranges: size %lld, modified %lld, ranges %zu\n%n", &size,
               &mtime, &count, &used) != 3 ||
        used == 0 || count == 0 || count > kMaxRecordedRanges || size <= 0 || mtime <= 0 ||
        size != file_size - static_cast<int64_t>(kRangeTrailerSize))
        return false;
    RangeSet held;
    const char *at = trailer + used;
    for (size_t i = 0; i < count; i++) {
        long long begin = -1, end = -1;
        int n = 0;
        // Each range must be non-empty and lie within [0, size).
        if (sscanf(at, "%lld-%lld\n%n", &begin, &end, &n) != 2 || n == 0 || begin < 0 || end <= begin || end > size)
            return false;
        held.add(begin, end);
        at += n;
    }
    // Rebuilding the text and comparing it rejects anything that parses but is not exactly what
    // format_range_trailer writes, such as other spacing or stray text in the blanks.
    char expected[kRangeTrailerSize];
    format_range_trailer(expected, held, size, mtime);
    if (memcmp(expected, trailer, kRangeTrailerSize) != 0)
        return false;
    // part is written only on success, so a failed read_trailer leaves it empty for this reader.
    part.held = std::move(held);
    part.size = size;
    part.mtime = mtime;
    return true;
}

// Reads the plain trailer of a file of file_size bytes, as above.
bool read_trailer(int fd, int64_t file_size, EarlierPart &part)
{
    if (file_size <= static_cast<int64_t>(kTrailerSize))
        return false;
    char trailer[kTrailerSize + 1] = "";
    long long size = -1, mtime = 0;
    if (pread(fd, trailer, kTrailerSize, file_size - static_cast<int64_t>(kTrailerSize)) !=
            static_cast<ssize_t>(kTrailerSize) ||
        sscanf(trailer, kTrailerFormat, &size, &mtime) != 2)
        return false;
    const int64_t have = file_size - static_cast<int64_t>(kTrailerSize);
    // Only a trailer exactly as this code writes it counts.
    char expected[kTrailerSize];
    format_trailer(expected, size, mtime);
    // have > size would mean more data than the whole file.
    if (memcmp(expected, trailer, kTrailerSize) != 0 || size <= 0 || mtime <= 0 || have > size)
        return false;
    // A plain trailer stands for one range from byte 0: for a 628-byte file that is [0, 500).
    part.held.add(0, have);
    part.size = size;
    part.mtime = mtime;
    return true;
}

} // namespace

void format_trailer(char *buf, int64_t size, int64_t mtime)
{
    char text[kTrailerSize];
    int len = snprintf(text, sizeof text, kTrailerFormat, static_cast<long long>(size),
                       static_cast<long long>(mtime));
    memset(buf, ' ', kTrailerSize);
    // len is below kTrailerSize by the static_assert, so the copy fits and the last byte remains
    // for the newline.
    memcpy(buf, text, static_cast<size_t>(len));
    buf[kTrailerSize - 1] = '\n';
}

EarlierPart open_earlier_part(int dir_fd, const char *name, bool *exists)
{
    EarlierPart part;
    struct stat st;
    // The name is examined without following a link; exists reports any entry, whatever its type.
    const bool found = fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists != nullptr)
        *exists = found;
    if (!found || !S_ISREG(st.st_mode))
        return part;
    // O_NONBLOCK keeps the open from waiting if the name became a FIFO after the stat.
    int fd = openat(dir_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return part;
    struct stat opened;
    // Matching inode and device confirms the opened file is the one examined. The plain trailer is
    // tried first.
    bool ours = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_ino == st.st_ino &&
                opened.st_dev == st.st_dev && opened.st_uid == geteuid() && opened.st_nlink == 1 &&
                (read_trailer(fd, opened.st_size, part) || read_range_trailer(fd, opened.st_size, part));
    if (!ours) {
        close(fd);
        return EarlierPart{};
    }
    part.fd = fd;
    return part;
}

int create_part(int dir_fd, const char *name)
{
    // With O_EXCL and O_NOFOLLOW, any existing entry, a symbolic link included, fails with EEXIST
    // instead of being opened.
    constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Usually nothing has the name: one call then.
    int fd = openat(dir_fd, name, kFlags, 0666);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    // ENOENT is accepted when the name vanished meanwhile; if something recreates it before the
    // second open, that open fails and -1 is returned.
    if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT)
        return -1;
    return openat(dir_fd, name, kFlags, 0666);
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

// Truncating first drops any earlier trailer, so the new one sits right at have.
bool write_trailer(int fd, int64_t have, int64_t size, int64_t mtime)
{
    char trailer[kTrailerSize];
    format_trailer(trailer, size, mtime);
    // The && chain stops at the first failing step, leaving its errno.
    return ftruncate(fd, have) == 0 &&
           pwrite(fd, trailer, kTrailerSize, have) == static_cast<ssize_t>(kTrailerSize) && fsync(fd) == 0;
}

// The copy lets keep_largest trim the set without changing the caller's. A gapped file ends up
// size + kRangeTrailerSize bytes long.
bool keep_partial(int fd, const RangeSet &held, int64_t size, int64_t mtime)
{
    if (held.contiguous())
        return write_trailer(fd, held.prefix(), size, mtime);
    RangeSet kept = held;
    kept.keep_largest(kMaxRecordedRanges);
    char trailer[kRangeTrailerSize];
    format_range_trailer(trailer, kept, size, mtime);
    return ftruncate(fd, size) == 0 &&
           pwrite(fd, trailer, kRangeTrailerSize, size) == static_cast<ssize_t>(kRangeTrailerSize) && fsync(fd) == 0;
}

} // namespace orvfetch::download

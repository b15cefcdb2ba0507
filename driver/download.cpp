// The download: ask, fetch, write to a temporary file, rename into place.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "driver/orvane.h"
#include "driver/progress.h"

namespace {

constexpr int kExitFailure = 255;
// How many random names to try before giving up on a temporary file.
constexpr int kTempNameAttempts = 100;

constexpr char kPrompt[] = "Do you want to download a free trial of Orvane IDE? [Y/n]";

// Creates a new file beside the output file under a unique name, with mode
// 0666 less the umask.  Returns the descriptor (name in tmp) or -1.
int open_temp_file(int dir_fd, char *tmp, size_t tmp_size)
{
    for (int attempt = 0; attempt < kTempNameAttempts; attempt++) {
        unsigned char rnd[6];
        if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
            return -1;
        snprintf(tmp, tmp_size, ".%s.%02x%02x%02x%02x%02x%02x.part", kOrvaneFileName, rnd[0],
                 rnd[1], rnd[2], rnd[3], rnd[4], rnd[5]);
        int fd = openat(dir_fd, tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Writes all of buf to fd.  Returns 0, or -1 with errno set (a short write
// with no error counts as a full disk).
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

} // namespace

void orvane_build_url(char *url, const char *host)
{
    snprintf(url, kOrvaneUrlMax + 1, "https://%s/Orvane/releases/", host);
    size_t used = strlen(url);
    snprintf(url + used, kOrvaneUrlMax + 1 - used, "%s", kOrvaneFileName);
}

int orvane_run(const char *url, const OrvaneIo &io)
{
    fprintf(io.out, "%s\n", kPrompt);
    fflush(io.out);

    unsigned char answer = 0;
    ssize_t got;
    do
        got = read(io.in_fd, &answer, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1 || tolower(answer) != 'y')
        return 0;

    FetchUrlInfo info;
    FetchStream *stream = io.get(url, &info, nullptr);
    if (stream == nullptr) {
        fprintf(io.out, "Could not contact download server! (%s)\n", fetchLastErrString);
        return kExitFailure;
    }

    char tmp[sizeof kOrvaneFileName + 32];
    int fd = open_temp_file(io.dir_fd, tmp, sizeof tmp);
    if (fd < 0) {
        fprintf(io.out, "Could not open file: %s\n", kOrvaneFileName);
        fetchStreamClose(stream);
        return kExitFailure;
    }

    fprintf(io.out, "Downloading %s (%lld bytes). This may take a few minutes...\n", url,
            static_cast<long long>(info.size));
    fflush(io.out);

    Progress progress(io.out, info.size, io.progress);
    char buf[kOrvaneTransferBufferSize];
    ssize_t n;
    // The first failure's text, copied at once: closing the stream may set a
    // last error of its own, and strerror's buffer may be reused.
    bool failed = false;
    char failure[FETCH_ERR_STRING_LEN] = "";
    auto fail = [&failed, &failure](const char *text) {
        if (!failed)
            snprintf(failure, sizeof failure, "%s", text);
        failed = true;
    };
    while ((n = fetchStreamRead(stream, buf, sizeof buf)) > 0) {
        if (write_all(fd, buf, static_cast<size_t>(n)) < 0) {
            fail(strerror(errno));
            break;
        }
        progress.advance(n);
    }
    if (n < 0)
        fail(fetchLastErrString);
    fetchStreamClose(stream);
    if (close(fd) < 0)
        fail(strerror(errno));
    if (!failed && renameat(io.dir_fd, tmp, io.dir_fd, kOrvaneFileName) < 0)
        fail(strerror(errno));
    progress.finish();

    if (failed) {
        fprintf(io.out, "Download failed! (%s)\n", failure);
        unlinkat(io.dir_fd, tmp, 0);
        return kExitFailure;
    }
    return 0;
}

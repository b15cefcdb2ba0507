// fetchget: downloads a URL through the library the way the download driver
// does (get, read loop, write to a file), so that compare.sh can time it
// side by side with curl.
//
//   fetchget [--repeat N] [--buffer BYTES] URL OUTPUT
//
// With --repeat the same URL is fetched N times in a row over one keep-alive
// connection (the connection cache holds it between requests) and the bodies
// are written one after another to OUTPUT, as curl does when given the URL N
// times.  --buffer sets the size of the transfer buffer handed to each read.
//
// Exit status: 0 when every body arrived whole (the last read returned 0
// and, where the server announced a size, that many bytes came); 1 when a
// get, a read or a file write failed or a body came short; 2 usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <fetch/fetch.h>

namespace {

// The transfer buffer handed to every read.  Measured on loopback (see
// README.md): 32 KiB file writes cost the kernel less per byte than both 4 KiB
// writes (eight times the calls) and writes of 64 KiB or more, while the body
// reader reads the socket in larger pieces of its own.
constexpr size_t kDefaultBufferSize = 32 * 1024;
// Bounds of --buffer: a read count must stay well below 2^31.
constexpr size_t kMinBufferSize = 1;
constexpr size_t kMaxBufferSize = size_t(64) << 20;
constexpr long kMaxRepeat = 1000000;

int usage()
{
    fprintf(stderr, "usage: fetchget [--repeat N] [--buffer BYTES] URL OUTPUT\n");
    return 2;
}

// Parses a whole decimal text within [min, max].  Returns false otherwise.
bool parse_count(const char *text, long min, long max, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// Writes all of buf to fd.  Returns false on a failed or empty write.
bool write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= size_t(n);
    }
    return true;
}

// url as messages show it: a password replaced by "***".
std::string shown(const char *url)
{
    FetchUrl *u = fetchUrlParse(url);
    if (u == nullptr || u->password[0] == '\0') {
        fetchUrlFree(u);
        return url;
    }
    snprintf(u->password, sizeof u->password, "***");
    char *text = fetchUrlFormat(u);
    fetchUrlFree(u);
    std::string out = text != nullptr ? text : "(URL)";
    free(text);
    return out;
}

// One GET of url, its body appended to fd.  Returns true when the whole
// body arrived and was written.
bool fetch_one(const char *url, int fd, char *buf, size_t buf_size)
{
    FetchUrlInfo info;
    FetchStream *stream = fetchGetStr(url, &info, nullptr);
    if (stream == nullptr) {
        fprintf(stderr, "fetchget: %s: %s\n", shown(url).c_str(), fetchLastErrString);
        return false;
    }
    long long total = 0;
    ssize_t n;
    bool written = true;
    while ((n = fetchStreamRead(stream, buf, buf_size)) > 0) {
        if (!write_all(fd, buf, size_t(n))) {
            fprintf(stderr, "fetchget: write: %s\n", strerror(errno));
            written = false;
            break;
        }
        total += n;
    }
    bool ok = written && n == 0;
    if (n < 0)
        fprintf(stderr, "fetchget: %s: read: %s\n", shown(url).c_str(), fetchLastErrString);
    if (ok && info.size >= 0 && total != info.size) {
        fprintf(stderr, "fetchget: %s: %lld of %lld bytes\n", shown(url).c_str(), total,
                static_cast<long long>(info.size));
        ok = false;
    }
    fetchStreamClose(stream);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    long repeat = 1;
    long buf_size = long(kDefaultBufferSize);
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc)
            return usage();
        if (strcmp(argv[i], "--repeat") == 0) {
            if (!parse_count(argv[i + 1], 1, kMaxRepeat, &repeat))
                return usage();
        } else if (strcmp(argv[i], "--buffer") == 0) {
            if (!parse_count(argv[i + 1], long(kMinBufferSize), long(kMaxBufferSize), &buf_size))
                return usage();
        } else {
            return usage();
        }
    }
    if (argc - i != 2)
        return usage();
    const char *url = argv[i];
    const char *output = argv[i + 1];

    int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        fprintf(stderr, "fetchget: %s: %s\n", output, strerror(errno));
        return 1;
    }
    char *buf = static_cast<char *>(malloc(size_t(buf_size)));
    if (buf == nullptr) {
        fprintf(stderr, "fetchget: out of memory\n");
        close(fd);
        return 1;
    }
    // One idle connection is all a run of requests to one URL needs.
    if (repeat > 1)
        fetchCacheSetLimits(1, 1);

    bool ok = true;
    for (long r = 0; r < repeat && ok; r++)
        ok = fetch_one(url, fd, buf, size_t(buf_size));

    fetchCacheCloseAll();
    free(buf);
    if (close(fd) < 0) {
        fprintf(stderr, "fetchget: %s: %s\n", output, strerror(errno));
        ok = false;
    }
    return ok ? 0 : 1;
}

// SPDX-License-Identifier: MIT
// fetchget: downloads a URL through the library the way the download driver
// does (get, read loop, write to a file), so that compare.sh can time it
// side by side with curl.
//
//   fetchget [--repeat N] [--threads T] [--buffer BYTES] URL OUTPUT
//
// With --repeat the same URL is fetched N times in a row over one keep-alive
// connection (the connection cache holds it between requests) and the bodies
// are written one after another to OUTPUT, as curl does when given the URL N
// times.  --buffer sets the size of the transfer buffer handed to each read.
//
// With --threads the N requests are shared among T threads (N / T each, one
// more for each of the first N % T), which run at the same time; the cache
// keeps room for T idle connections to the server, so each thread goes on
// with a keep-alive connection of its own.  OUTPUT then comes out as it
// would from one thread: request k's body is written at k times the body's
// size, so every body must announce one and the same size.
//
// Exit status: 0 when every body arrived whole (the last read returned 0
// and, where the server announced a size, that many bytes came); 1 when a
// get, a read or a file write failed or a body came short (or, with
// --threads, came without its size or with another size); 2 usage.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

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
// Bound of --threads: far more than one server needs, few enough for the
// connection cache's limits and the process's descriptors.
constexpr long kMaxThreads = 256;

int usage()
{
    fprintf(stderr, "usage: fetchget [--repeat N] [--threads T] [--buffer BYTES] URL OUTPUT\n");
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

// Writes all of buf to fd at offset.  Returns false on a failed or empty write.
bool pwrite_all(int fd, const char *buf, size_t len, off_t offset)
{
    while (len > 0) {
        ssize_t n = pwrite(fd, buf, len, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= size_t(n);
        offset += n;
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

// Where a body goes: appended to the file, or (with threads) placed at its
// request's index times the body size, which all bodies share.
struct Sink {
    int fd = -1;
    bool placed = false;                         // write at index * body size
    std::atomic<long long> *body_size = nullptr; // the size every body has; -1 until the first
};

// Checks that a body of size bytes may be placed beside the others: it has
// a size, and the same one as every body before it.  Returns false, with a
// message, otherwise.
bool same_size(const Sink &sink, const char *url, long long size)
{
    if (size < 0) {
        fprintf(stderr, "fetchget: %s: no body size, which --threads needs\n", shown(url).c_str());
        return false;
    }
    long long expected = -1;
    if (sink.body_size->compare_exchange_strong(expected, size) || expected == size)
        return true;
    fprintf(stderr, "fetchget: %s: a body of %lld bytes after one of %lld\n", shown(url).c_str(), size, expected);
    return false;
}

// One GET of url, request number index; its body goes to sink.  Returns
// true when the whole body arrived and was written.
bool fetch_one(const char *url, long index, const Sink &sink, char *buf, size_t buf_size)
{
    FetchUrlInfo info;
    FetchStream *stream = fetchGetStr(url, &info, nullptr);
    if (stream == nullptr) {
        fprintf(stderr, "fetchget: %s: %s\n", shown(url).c_str(), fetchLastErrString);
        return false;
    }
    if (sink.placed && !same_size(sink, url, info.size)) {
        fetchStreamClose(stream);
        return false;
    }
    off_t offset = sink.placed ? off_t(index) * off_t(info.size) : 0;
    long long total = 0;
    ssize_t n;
    bool written = true;
    while ((n = fetchStreamRead(stream, buf, buf_size)) > 0) {
        // Bytes past the announced size would land on the next body.
        if (sink.placed && total + n > info.size) {
            fprintf(stderr, "fetchget: %s: more than %lld bytes\n", shown(url).c_str(),
                    static_cast<long long>(info.size));
            written = false;
            break;
        }
        written = sink.placed ? pwrite_all(sink.fd, buf, size_t(n), offset + off_t(total))
                              : write_all(sink.fd, buf, size_t(n));
        if (!written) {
            fprintf(stderr, "fetchget: write: %s\n", strerror(errno));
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

// One thread's share: requests first .. first + count - 1, stopped early once
// any thread has failed.  Sets *failed on its own failure.
void fetch_share(const char *url, long first, long count, const Sink &sink, size_t buf_size,
                 std::atomic<bool> *failed)
{
    char *buf = static_cast<char *>(malloc(buf_size));
    if (buf == nullptr) {
        fprintf(stderr, "fetchget: out of memory\n");
        failed->store(true);
        return;
    }
    for (long r = first; r < first + count && !failed->load(std::memory_order_relaxed); r++) {
        if (!fetch_one(url, r, sink, buf, buf_size))
            failed->store(true);
    }
    free(buf);
}

} // namespace

int main(int argc, char **argv)
{
    long repeat = 1;
    long threads = 1;
    long buf_size = long(kDefaultBufferSize);
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc)
            return usage();
        if (strcmp(argv[i], "--repeat") == 0) {
            if (!parse_count(argv[i + 1], 1, kMaxRepeat, &repeat))
                return usage();
        } else if (strcmp(argv[i], "--threads") == 0) {
            if (!parse_count(argv[i + 1], 1, kMaxThreads, &threads))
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
    if (threads > repeat)
        threads = repeat;

    int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        fprintf(stderr, "fetchget: %s: %s\n", output, strerror(errno));
        return 1;
    }
    // One idle connection per thread is all a run of requests to one URL
    // needs: a thread that finishes a request leaves its connection for the
    // next, and no more than `threads` are ever in use at once.
    if (repeat > 1)
        fetchCacheSetLimits(int(threads), int(threads));

    std::atomic<long long> body_size{-1};
    Sink sink;
    sink.fd = fd;
    sink.placed = threads > 1;
    sink.body_size = &body_size;
    std::atomic<bool> failed{false};
    if (threads == 1) {
        fetch_share(url, 0, repeat, sink, size_t(buf_size), &failed);
    } else {
        std::vector<std::thread> workers;
        long first = 0;
        for (long t = 0; t < threads; t++) {
            long count = repeat / threads + (t < repeat % threads ? 1 : 0);
            try {
                workers.emplace_back(fetch_share, url, first, count, std::cref(sink), size_t(buf_size), &failed);
            } catch (const std::system_error &e) {
                fprintf(stderr, "fetchget: thread: %s\n", e.what());
                failed.store(true);
                break;
            }
            first += count;
        }
        for (std::thread &w : workers)
            w.join();
    }
    bool ok = !failed.load();

    fetchCacheCloseAll();
    if (close(fd) < 0) {
        fprintf(stderr, "fetchget: %s: %s\n", output, strerror(errno));
        ok = false;
    }
    return ok ? 0 : 1;
}

// SPDX-License-Identifier: MIT
// The download: ask, fetch into the partial file (retrying and resuming
// after transient failures), make it durable, rename it into place.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "driver/orvane.h"
#include "download/progress.h"

namespace {

constexpr char kPrompt[] = "Do you want to download a free trial of Orvane IDE? [Y/n]";

// The library's flags for every get: a redirect from the https download URL
// to plain http would let anyone on the path supply the file.
constexpr char kGetFlags[] = "S";

// While a body without an announced size flows, the free space is checked
// again before each further this many bytes are written.
constexpr int64_t kSpaceCheckInterval = int64_t(1) << 20;

// A partial file kept for a later run ends in a trailer of this many bytes:
// the answer's whole size and Last-Modified, which the next run's answer
// must repeat before the data is trusted.  A file without a well-formed
// trailer (a run killed outright, or not ours) is not resumed, nor is one
// whose trailer has no date: without one nothing tells a changed file of
// the same size apart.  The text with two numbers of up to 20 characters
// each fits with room to spare.
constexpr size_t kTrailerSize = 128;
constexpr char kTrailerFormat[] = "orvane-trial partial download: size %lld, modified %lld";
static_assert(sizeof kTrailerFormat - 1 - 2 * 4 + 2 * 20 < kTrailerSize);

// Set by the SIGINT/SIGTERM handler to the signal's number.
volatile sig_atomic_t g_signal = 0;

extern "C" void on_signal(int sig)
{
    g_signal = sig;
    fetchInterrupt();
}

// Catches SIGINT and SIGTERM while the download runs, so that they end it
// cleanly instead of killing the process: the handler interrupts the
// library, whose wait under way (or next one) then fails at once.  The
// library is re-armed before the handlers go in, and again when the guard
// goes, with the old handlers back.
class SignalGuard {
public:
    SignalGuard()
    {
        g_signal = 0;
        fetchInterruptClear();
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    ~SignalGuard()
    {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        fetchInterruptClear();
    }
    SignalGuard(const SignalGuard &) = delete;
    SignalGuard &operator=(const SignalGuard &) = delete;

private:
    struct sigaction old_int_, old_term_;
};

struct UrlFree {
    void operator()(FetchUrl *u) const { fetchUrlFree(u); }
};
struct StreamClose {
    void operator()(FetchStream *s) const { fetchStreamClose(s); }
};
using StreamPtr = std::unique_ptr<FetchStream, StreamClose>;

// Which failures are worth another attempt, decided from the library's
// error category:
//   - retried: the connection was reset, refused or closed early
//     (FETCH_E_ABORT, FETCH_E_DOWN, FETCH_E_NETWORK), a time-out (also a 408
//     or 504 reply), a temporary resolver failure or a 503 (FETCH_E_TEMP),
//     and the other 5xx replies (FETCH_E_SERVER);
//   - final: 4xx replies (FETCH_E_UNAVAIL, FETCH_E_AUTH, FETCH_E_PROTO, ...),
//     certificate and permission failures (FETCH_E_AUTH), an unknown host
//     (FETCH_E_RESOLV), a malformed URL (FETCH_E_URL), and anything else
//     (FETCH_E_UNKNOWN, which also covers 5xx statuses the library has no
//     row for: they cannot be told apart from other unknown failures).
// A read that fails once the body flows is always retried (see the
// transfer loop): whatever broke the stream, the bytes already held stay
// good.  Local write errors never reach this: they end the run.
bool is_transient(int code)
{
    switch (code) {
    case FETCH_E_ABORT:
    case FETCH_E_DOWN:
    case FETCH_E_NETWORK:
    case FETCH_E_TIMEOUT:
    case FETCH_E_TEMP:
    case FETCH_E_SERVER:
        return true;
    default:
        return false;
    }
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

// Formats the trailer for a file of the given size and date into buf
// (kTrailerSize bytes, not NUL-terminated): the text, blanks, a newline.
void format_trailer(char *buf, int64_t size, int64_t mtime)
{
    char text[kTrailerSize];
    int len = snprintf(text, sizeof text, kTrailerFormat, static_cast<long long>(size),
                       static_cast<long long>(mtime));
    memset(buf, ' ', kTrailerSize);
    memcpy(buf, text, static_cast<size_t>(len));
    buf[kTrailerSize - 1] = '\n';
}

// What an earlier run left to resume from.
struct EarlierPart {
    int fd = -1;
    int64_t have = 0;  // bytes of data before the trailer
    int64_t size = -1; // the whole size the earlier answer announced
    int64_t mtime = 0; // its Last-Modified
};

// Opens the partial file an earlier run kept, if it is one: a regular file
// (never through a symbolic link), owned by us, with a single link and a
// trailer that agrees with its length.  Anything else is left alone here
// (creating the new file replaces it) and yields fd -1.
EarlierPart open_earlier_part(int dir_fd)
{
    EarlierPart part;
    struct stat st;
    if (fstatat(dir_fd, kOrvanePartName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return part;
    int fd = openat(dir_fd, kOrvanePartName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
        // Only a trailer exactly as this program writes it counts.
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

// Creates a fresh, empty partial file, replacing whatever had the name (a
// link is removed, not followed).  Returns the descriptor, or -1 with errno
// set (a directory of that name, for instance).
int create_part(int dir_fd)
{
    if (unlinkat(dir_fd, kOrvanePartName, 0) != 0 && errno != ENOENT)
        return -1;
    return openat(dir_fd, kOrvanePartName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Sleeps for ms milliseconds, or until a caught signal arrives.
void pause_ms(int ms)
{
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (g_signal == 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// One run's download: the partial file, what the first answer announced,
// and the attempts.
class Download {
public:
    Download(const char *url, const OrvaneIo &io) : url_(url), io_(io) {}
    ~Download()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Download(const Download &) = delete;
    Download &operator=(const Download &) = delete;

    // Runs the attempts; returns the exit status.
    int run();

private:
    enum class Outcome {
        done,        // the whole file is in the partial file
        again,       // start over at once, without counting an attempt
        transient,   // worth another attempt; reason_ says why
        fatal,       // the run ends; reason_ says why
        no_file,     // the partial file could not be created
        interrupted, // a caught signal
    };

    Outcome attempt();
    Outcome transfer(FetchStream *stream);
    Outcome fail(Outcome outcome, const char *text);
    bool accept_answer(const FetchUrl &asked, int64_t offset, const FetchUrlInfo &info);
    bool drop_data();
    // Data can be resumed only against the size and the date of the answer
    // it came from: with the size alone, a changed file of the same size
    // would be spliced from old and new bytes.
    bool validated() const { return size_ > 0 && mtime_ > 0; }
    bool resumable() const { return validated() && have_ > 0 && fd_ >= 0; }
    bool space_below(uint64_t bytes) const;
    const char *cannot_grow(ssize_t n);
    int finish();
    int give_up(Outcome outcome);
    int interrupted();
    void keep_part();
    void remove_part();
    void end_progress();

    const char *url_;
    const OrvaneIo &io_;
    std::unique_ptr<FetchUrl, UrlFree> record_;
    int fd_ = -1;          // the partial file, once opened or created
    int64_t have_ = 0;     // bytes of the file already held in it
    int64_t size_ = -1;    // whole size of the answer the data belongs to
    int64_t mtime_ = 0;    // and its Last-Modified
    int64_t next_space_check_ = 0; // size unknown: where the free space is checked again
    bool announced_ = false; // the "Downloading" line was printed
    bool resumed_ = false;   // holding an earlier run's data, not yet confirmed
    std::optional<Progress> progress_;
    // The failure's text, copied at once: closing the stream may set a last
    // error of its own, and strerror's buffer may be reused.
    char reason_[FETCH_ERR_STRING_LEN] = "";
};

Download::Outcome Download::fail(Outcome outcome, const char *text)
{
    snprintf(reason_, sizeof reason_, "%s", text);
    return outcome;
}

// Throws away the data held so far: the next byte written is the file's
// first.  False with errno set when the file cannot be emptied.
bool Download::drop_data()
{
    have_ = 0;
    resumed_ = false;
    return fd_ < 0 || (ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0);
}

// Decides whether an answer continues the data held: it must start at our
// offset and announce the same size and date as the answer the data came
// from.  The one exception is the server's refusal of a range that starts
// at the very end (the data held is the whole file already): it confirms
// the size but carries no date.  Otherwise the data is dropped and a line
// says so.  False only when the file cannot be emptied.
bool Download::accept_answer(const FetchUrl &asked, int64_t offset, const FetchUrlInfo &info)
{
    const bool at_end = offset == size_ && asked.length == 0 && info.mtime == 0;
    if (offset > 0 && asked.offset == offset && info.size == size_ && (info.mtime == mtime_ || at_end))
        return true;
    if (offset > 0) {
        fprintf(io_.out, "%s\n",
                asked.offset == 0 && info.size == size_ && info.mtime == mtime_
                    ? "The server sent the whole file again; starting over."
                    : "The file on the server has changed; starting over.");
        if (!drop_data())
            return false;
    }
    size_ = info.size;
    mtime_ = info.mtime;
    return true;
}

// True when the file system of the partial file has fewer than bytes free
// (a file system that cannot tell is taken to have room).
bool Download::space_below(uint64_t bytes) const
{
    struct statvfs fs;
    return fstatvfs(fd_, &fs) == 0 && static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < bytes;
}

// For a body without an announced size, about to add n bytes to the file:
// nullptr, or why it must not grow (past the largest size, or the free space
// down to the reserve).
const char *Download::cannot_grow(ssize_t n)
{
    if (have_ + n > io_.max_size)
        return strerror(EFBIG);
    if (have_ + n > next_space_check_) {
        uint64_t wanted;
        if (__builtin_add_overflow(io_.space_reserve, static_cast<uint64_t>(kSpaceCheckInterval), &wanted) ||
            space_below(wanted))
            return strerror(ENOSPC);
        next_space_check_ = have_ + kSpaceCheckInterval;
    }
    return nullptr;
}

Download::Outcome Download::attempt()
{
    // Data can be resumed only against a known size and date; without
    // them every attempt starts from the beginning.
    if (have_ > 0 && !validated() && !drop_data())
        return fail(Outcome::fatal, strerror(errno));
    const int64_t offset = have_;
    FetchUrl &u = *record_;
    u.offset = offset;
    u.length = 0;
    FetchUrlInfo info{-1, 0, 0};
    StreamPtr stream(io_.get(&u, &info, kGetFlags));
    if (stream == nullptr) {
        if (g_signal != 0)
            return Outcome::interrupted;
        int code = fetchLastErrCode;
        snprintf(reason_, sizeof reason_, "%s", fetchLastErrString);
        // A range the server refuses (the file shrank, or it answers a range
        // we did not ask for): the data held is of no use, but the file may
        // well still be there.
        if (offset > 0 && (code == FETCH_E_UNAVAIL || code == FETCH_E_PROTO)) {
            fprintf(io_.out, "The file on the server has changed; starting over.\n");
            return drop_data() ? Outcome::again : fail(Outcome::fatal, strerror(errno));
        }
        return is_transient(code) ? Outcome::transient : Outcome::fatal;
    }
    if (g_signal != 0)
        return Outcome::interrupted;
    if (fd_ < 0 && (fd_ = create_part(io_.dir_fd)) < 0)
        return Outcome::no_file;
    if (!announced_) {
        fprintf(io_.out, "Downloading %s (%lld bytes). This may take a few minutes...\n", url_,
                static_cast<long long>(info.size));
        announced_ = true;
    }
    const bool resuming = resumed_;
    if (!accept_answer(u, offset, info))
        return fail(Outcome::fatal, strerror(errno));
    if (u.offset != have_) {
        // A range that starts elsewhere than asked: nothing it carries can
        // be placed.
        return Outcome::again;
    }
    if (resuming && resumed_) {
        fprintf(io_.out, "Resuming the interrupted download at byte %lld of %lld.\n",
                static_cast<long long>(have_), static_cast<long long>(size_));
        resumed_ = false;
    }
    fflush(io_.out);

    // With a known size, the size and the room for the rest are checked
    // before any of it is written.
    if (size_ > io_.max_size)
        return fail(Outcome::fatal, strerror(EFBIG));
    if (size_ > have_ && space_below(static_cast<uint64_t>(size_ - have_)))
        return fail(Outcome::fatal, strerror(ENOSPC));
    // A trailer from an earlier run goes before new data is added.
    if (ftruncate(fd_, have_) != 0 || lseek(fd_, have_, SEEK_SET) != have_)
        return fail(Outcome::fatal, strerror(errno));
    return transfer(stream.get());
}

// Reads the stream to its end into the partial file.
Download::Outcome Download::transfer(FetchStream *stream)
{
    progress_.emplace(io_.out, size_, io_.progress, have_);
    next_space_check_ = have_;
    char buf[kOrvaneTransferBufferSize];
    ssize_t n;
    // A signal that lands between the check below and the next read is not
    // lost: the library was interrupted, so that read fails at once.
    while ((n = fetchStreamRead(stream, buf, sizeof buf)) > 0) {
        if (size_ >= 0 && have_ + n > size_)
            return fail(Outcome::fatal, "More data than the server announced");
        if (const char *refusal = size_ < 0 ? cannot_grow(n) : nullptr)
            return fail(Outcome::fatal, refusal);
        if (write_all(fd_, buf, static_cast<size_t>(n)) < 0)
            return fail(Outcome::fatal, strerror(errno));
        have_ += n;
        progress_->advance(n);
        if (g_signal != 0)
            return Outcome::interrupted;
    }
    if (n < 0)
        return g_signal != 0 ? Outcome::interrupted : fail(Outcome::transient, fetchLastErrString);
    if (size_ >= 0 && have_ < size_)
        return fail(Outcome::transient, "Less data than the server announced");
    return Outcome::done;
}

void Download::end_progress()
{
    if (progress_)
        progress_->stop();
    progress_.reset();
}

// Leaves the data held for the next run, with the trailer that lets it
// check the file has not changed meanwhile, synced so that a crash cannot
// leave a trailer that vouches for data never written.  A file that cannot
// be kept whole is removed.
void Download::keep_part()
{
    char trailer[kTrailerSize];
    format_trailer(trailer, size_, mtime_);
    if (ftruncate(fd_, have_) != 0 ||
        pwrite(fd_, trailer, kTrailerSize, have_) != static_cast<ssize_t>(kTrailerSize) || fsync(fd_) != 0)
        remove_part();
}

void Download::remove_part()
{
    if (fd_ < 0)
        return;
    close(fd_);
    fd_ = -1;
    unlinkat(io_.dir_fd, kOrvanePartName, 0);
}

// The whole file is there: flush it, rename it into place, flush the
// directory, so that a crash never leaves a short file under the name.
int Download::finish()
{
    const char *failure = nullptr;
    if (fsync(fd_) != 0)
        failure = strerror(errno);
    if (failure == nullptr && close(fd_) != 0)
        failure = strerror(errno);
    else if (failure != nullptr)
        close(fd_);
    fd_ = -1;
    if (failure == nullptr && renameat(io_.dir_fd, kOrvanePartName, io_.dir_fd, kOrvaneFileName) != 0)
        failure = strerror(errno);
    if (failure != nullptr) {
        snprintf(reason_, sizeof reason_, "%s", failure);
        unlinkat(io_.dir_fd, kOrvanePartName, 0);
        if (progress_)
            progress_->finish();
        fprintf(io_.out, "Download failed! (%s)\n", reason_);
        return kOrvaneExitFailure;
    }
    // The rename is only durable once the directory is; a file system that
    // cannot sync a directory has nothing more to offer, so the file stays.
    int dir = openat(io_.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    if (progress_)
        progress_->finish();
    return 0;
}

// Ends the run after a failure that is not retried, or after the last
// attempt.
int Download::give_up(Outcome outcome)
{
    end_progress();
    if (outcome == Outcome::no_file) {
        fprintf(io_.out, "Could not open file: %s\n", kOrvaneFileName);
        return kOrvaneExitFailure;
    }
    if (announced_)
        fprintf(io_.out, "Download failed! (%s)\n", reason_);
    else
        fprintf(io_.out, "Could not contact download server! (%s)\n", reason_);
    // Data worth resuming stays: after transient failures, and when no
    // answer of this run cast doubt on it.
    if (resumable() && (outcome == Outcome::transient || !announced_)) {
        keep_part();
        if (outcome == Outcome::transient)
            fprintf(io_.out, "The partial download is kept in %s; run the program again to resume it.\n",
                    kOrvanePartName);
    } else {
        remove_part();
    }
    return kOrvaneExitFailure;
}

int Download::interrupted()
{
    end_progress();
    int sig = g_signal;
    if (resumable()) {
        keep_part();
        fprintf(io_.out, "Download interrupted; run the program again to resume it.\n");
    } else {
        remove_part();
        fprintf(io_.out, "Download interrupted.\n");
    }
    return kOrvaneExitSignalBase + sig;
}

int Download::run()
{
    record_.reset(fetchUrlParse(url_));
    if (record_ == nullptr) {
        fprintf(io_.out, "Could not contact download server! (%s)\n", fetchLastErrString);
        return kOrvaneExitFailure;
    }
    EarlierPart earlier = open_earlier_part(io_.dir_fd);
    if (earlier.fd >= 0) {
        fd_ = earlier.fd;
        have_ = earlier.have;
        size_ = earlier.size;
        mtime_ = earlier.mtime;
        resumed_ = true;
    }

    int wait_ms = io_.first_wait_ms;
    for (int attempt = 1;; attempt++) {
        // One fresh start from the beginning is allowed within an attempt.
        Outcome outcome = this->attempt();
        if (outcome == Outcome::again && g_signal == 0) {
            end_progress();
            outcome = this->attempt();
        }
        if (outcome == Outcome::again)
            outcome = fail(Outcome::fatal, "Protocol error");
        if (g_signal != 0)
            outcome = Outcome::interrupted;
        switch (outcome) {
        case Outcome::done:
            return finish();
        case Outcome::interrupted:
            return interrupted();
        case Outcome::transient:
            if (attempt < kOrvaneMaxAttempts)
                break;
            [[fallthrough]];
        default:
            return give_up(outcome);
        }
        end_progress();
        if (resumable())
            fprintf(io_.out, "Attempt %d of %d failed (%s) at byte %lld of %lld; resuming there in %g s.\n",
                    attempt, kOrvaneMaxAttempts, reason_, static_cast<long long>(have_),
                    static_cast<long long>(size_), wait_ms / 1000.0);
        else
            fprintf(io_.out, "Attempt %d of %d failed (%s); trying again in %g s.\n", attempt,
                    kOrvaneMaxAttempts, reason_, wait_ms / 1000.0);
        fflush(io_.out);
        pause_ms(wait_ms);
        wait_ms *= 2;
        if (g_signal != 0)
            return interrupted();
    }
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

    SignalGuard signals;
    Download download(url, io);
    return download.run();
}

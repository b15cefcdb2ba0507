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
#include <unistd.h>

#include "download/console.h"
#include "download/continuation.h"
#include "download/finish.h"
#include "download/part_file.h"
#include "download/progress.h"
#include "download/retry.h"
#include "download/space.h"
#include "driver/orvane.h"

namespace {

using namespace orvfetch::download;

constexpr char kPrompt[] = "Do you want to download a free trial of Orvane IDE? [Y/n]";

// The library's flags for every get: a redirect from the https download URL
// to plain http would let anyone on the path supply the file.
constexpr char kGetFlags[] = "S";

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

// One run's download: the partial file, what the first answer announced,
// and the attempts.
class Download {
public:
    Download(const char *url, const OrvaneIo &io) : url_(url), io_(io), console_(io.out) {}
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
    Console console_;
    RetryPolicy retry_{kOrvaneMaxAttempts, io_.first_wait_ms};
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

// Takes an answer's size and date as those of the data held unless it
// continues that data, which is then dropped with a line that says so.
// False only when the file cannot be emptied.
bool Download::accept_answer(const FetchUrl &asked, int64_t offset, const FetchUrlInfo &info)
{
    switch (check_continuation(Held{offset, size_, mtime_}, asked, info)) {
    case Continuation::continues:
        return true;
    case Continuation::whole_again:
        console_.print("The server sent the whole file again; starting over.\n");
        if (!drop_data())
            return false;
        break;
    case Continuation::changed:
        console_.print("The file on the server has changed; starting over.\n");
        if (!drop_data())
            return false;
        break;
    case Continuation::fresh:
        break;
    }
    size_ = info.size;
    mtime_ = info.mtime;
    return true;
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
            console_.print("The file on the server has changed; starting over.\n");
            return drop_data() ? Outcome::again : fail(Outcome::fatal, strerror(errno));
        }
        return is_transient(code) ? Outcome::transient : Outcome::fatal;
    }
    if (g_signal != 0)
        return Outcome::interrupted;
    if (fd_ < 0 && (fd_ = create_part(io_.dir_fd, kOrvanePartName)) < 0)
        return Outcome::no_file;
    if (!announced_) {
        console_.print("Downloading %s (%lld bytes). This may take a few minutes...\n", url_,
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
        console_.print("Resuming the interrupted download at byte %lld of %lld.\n",
                static_cast<long long>(have_), static_cast<long long>(size_));
        resumed_ = false;
    }
    console_.flush();

    // With a known size, the size and the room for the rest are checked
    // before any of it is written.
    if (size_ > io_.max_size)
        return fail(Outcome::fatal, strerror(EFBIG));
    if (size_ > have_ && space_below(fd_, static_cast<uint64_t>(size_ - have_)))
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
    GrowthCheck growth(have_);
    char buf[kOrvaneTransferBufferSize];
    ssize_t n;
    // A signal that lands between the check below and the next read is not
    // lost: the library was interrupted, so that read fails at once.
    while ((n = fetchStreamRead(stream, buf, sizeof buf)) > 0) {
        if (size_ >= 0 && have_ + n > size_)
            return fail(Outcome::fatal, "More data than the server announced");
        if (int refusal = size_ < 0 ? growth.check(fd_, have_, n, io_.max_size, io_.space_reserve) : 0)
            return fail(Outcome::fatal, strerror(refusal));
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
    if (!write_trailer(fd_, have_, size_, mtime_))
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
    int err = durable_finish(fd_, io_.dir_fd, kOrvanePartName, kOrvaneFileName);
    fd_ = -1;
    if (err != 0) {
        snprintf(reason_, sizeof reason_, "%s", strerror(err));
        unlinkat(io_.dir_fd, kOrvanePartName, 0);
        if (progress_)
            progress_->finish();
        console_.print("Download failed! (%s)\n", reason_);
        return kOrvaneExitFailure;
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
        console_.print("Could not open file: %s\n", kOrvaneFileName);
        return kOrvaneExitFailure;
    }
    if (announced_)
        console_.print("Download failed! (%s)\n", reason_);
    else
        console_.print("Could not contact download server! (%s)\n", reason_);
    // Data worth resuming stays: after transient failures, and when no
    // answer of this run cast doubt on it.
    if (resumable() && (outcome == Outcome::transient || !announced_)) {
        keep_part();
        if (outcome == Outcome::transient)
            console_.print("The partial download is kept in %s; run the program again to resume it.\n",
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
        console_.print("Download interrupted; run the program again to resume it.\n");
    } else {
        remove_part();
        console_.print("Download interrupted.\n");
    }
    return kOrvaneExitSignalBase + sig;
}

int Download::run()
{
    record_.reset(fetchUrlParse(url_));
    if (record_ == nullptr) {
        console_.print("Could not contact download server! (%s)\n", fetchLastErrString);
        return kOrvaneExitFailure;
    }
    EarlierPart earlier = open_earlier_part(io_.dir_fd, kOrvanePartName);
    if (earlier.fd >= 0) {
        fd_ = earlier.fd;
        have_ = earlier.have;
        size_ = earlier.size;
        mtime_ = earlier.mtime;
        resumed_ = true;
    }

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
            if (attempt < retry_.attempts)
                break;
            [[fallthrough]];
        default:
            return give_up(outcome);
        }
        end_progress();
        const int wait_ms = retry_wait_ms(retry_, attempt);
        if (resumable())
            console_.print("Attempt %d of %d failed (%s) at byte %lld of %lld; resuming there in %g s.\n",
                    attempt, retry_.attempts, reason_, static_cast<long long>(have_),
                    static_cast<long long>(size_), wait_ms / 1000.0);
        else
            console_.print("Attempt %d of %d failed (%s); trying again in %g s.\n", attempt,
                    retry_.attempts, reason_, wait_ms / 1000.0);
        console_.flush();
        pause_ms(wait_ms, &g_signal);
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

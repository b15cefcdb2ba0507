// SPDX-License-Identifier: MIT
// The download: ask, then run the one download job, saying what happens.
#include <atomic>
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
#include "download/job.h"
#include "download/progress.h"
#include "driver/orvane.h"

namespace {

using namespace orvfetch::download;

constexpr char kPrompt[] = "Do you want to download a free trial of Orvane IDE? [Y/n]";

// The library's flags for every get: a redirect from the https download URL
// to plain http would let anyone on the path supply the file.
constexpr char kGetFlags[] = "S";

// Set by the SIGINT/SIGTERM handler to the signal's number.
std::atomic<int> g_signal{0};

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

// What the program says while the download runs: the lines of the one
// download it makes, and its progress line.
class OrvaneEvents : public JobEvents {
public:
    OrvaneEvents(const char *url, const OrvaneIo &io) : url_(url), io_(io), console_(io.out) {}

    void announced(int64_t size) override
    {
        console_.print("Downloading %s (%lld bytes). This may take a few minutes...\n", url_,
                       static_cast<long long>(size));
    }
    void starting_over(Continuation why) override
    {
        if (why == Continuation::whole_again)
            console_.print("The server sent the whole file again; starting over.\n");
        else
            console_.print("The file on the server has changed; starting over.\n");
    }
    void resuming(int64_t held, int64_t size) override
    {
        console_.print("Resuming the interrupted download at byte %lld of %lld.\n", static_cast<long long>(held),
                       static_cast<long long>(size));
    }
    void transfer_started(int64_t size, int64_t held) override
    {
        console_.flush();
        progress_.emplace(io_.out, size, io_.progress, held);
    }
    void advanced(int64_t bytes) override { progress_->advance(bytes); }
    void transfer_ended(bool complete) override
    {
        if (complete)
            progress_->finish();
        else
            progress_->stop();
        progress_.reset();
    }
    void retrying(int attempt, int attempts, const char *reason, bool resumable, int64_t held, int64_t size,
                  int wait_ms) override
    {
        if (resumable)
            console_.print("Attempt %d of %d failed (%s) at byte %lld of %lld; resuming there in %g s.\n", attempt,
                           attempts, reason, static_cast<long long>(held), static_cast<long long>(size),
                           wait_ms / 1000.0);
        else
            console_.print("Attempt %d of %d failed (%s); trying again in %g s.\n", attempt, attempts, reason,
                           wait_ms / 1000.0);
        console_.flush();
    }

    // The closing lines for the job's result; returns the exit status.
    int conclude(const JobResult &r) const
    {
        switch (r.status) {
        case JobStatus::done:
        case JobStatus::unchanged:
            return 0;
        case JobStatus::interrupted:
            if (r.part_kept)
                console_.print("Download interrupted; run the program again to resume it.\n");
            else
                console_.print("Download interrupted.\n");
            return kOrvaneExitSignalBase + g_signal;
        case JobStatus::no_file:
            console_.print("Could not open file: %s\n", kOrvaneFileName);
            return kOrvaneExitFailure;
        case JobStatus::failed:
            break;
        }
        if (r.announced)
            console_.print("Download failed! (%s)\n", r.reason);
        else
            console_.print("Could not contact download server! (%s)\n", r.reason);
        if (r.part_kept && r.transient)
            console_.print("The partial download is kept in %s; run the program again to resume it.\n",
                           kOrvanePartName);
        return kOrvaneExitFailure;
    }

private:
    const char *url_;
    const OrvaneIo &io_;
    Console console_;
    std::optional<Progress> progress_;
};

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
    JobPlan plan;
    plan.url = url;
    plan.dir_fd = io.dir_fd;
    plan.part_name = kOrvanePartName;
    plan.final_name = kOrvaneFileName;
    plan.flags = kGetFlags;
    plan.get = io.get;
    plan.retry = RetryPolicy{kOrvaneMaxAttempts, io.first_wait_ms};
    plan.max_size = &io.max_size;
    plan.space_reserve = &io.space_reserve;
    plan.stop = &g_signal;
    OrvaneEvents events(url, io);
    return events.conclude(run_job(plan, events));
}

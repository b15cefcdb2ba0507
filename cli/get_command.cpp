// SPDX-License-Identifier: MIT
// orvfetch get: downloads URLs, several at once.
#include "cli/get_command.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fetch/fetch.h>

#include "cli/json_lines.h"
#include "cli/naming.h"
#include "cli/signals.h"
#include "cli/sources.h"
#include "cli/targets.h"
#include "cli/url_lines.h"
#include "download/board.h"
#include "download/job.h"
#include "download/progress.h"

namespace orvfetch::cli {

namespace {

using download::JobEvents;
using download::JobResult;
using download::JobPlan;
using download::JobStatus;
using download::ProgressBoard;

// Worker threads per network slot: one downloading, one finishing.
constexpr size_t kWorkersPerSlot = 2;

enum class Status { not_run, downloaded, unchanged, failed, interrupted };

const char *status_text(Status status)
{
    switch (status) {
    case Status::downloaded:
        return "downloaded";
    case Status::unchanged:
        return "unchanged";
    case Status::failed:
        return "failed";
    case Status::not_run:
    case Status::interrupted:
        break;
    }
    return "interrupted";
}

std::string format_bytes(int64_t bytes)
{
    char text[32];
    progress_format_bytes(text, sizeof text, static_cast<double>(bytes));
    return text;
}

// The downloads that may use the network at once (-j).  A download that
// has all its bytes and only waits for the disk gives its slot back early,
// so that the next one can start meanwhile.
class NetworkSlots {
public:
    explicit NetworkSlots(int count) : free_(count) {}

    // Waits for a free slot and takes it.  A running download always gives
    // its slot back in the end (a signal ends it too), so the wait ends.
    void acquire()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [this] { return free_ > 0; });
        free_--;
    }

    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_++;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    int free_;
};

// A slot taken for one download, given back once: when the download
// starts finishing, or when it ends.
class SlotHold {
public:
    explicit SlotHold(NetworkSlots &slots) : slots_(slots) {}
    ~SlotHold() { release(); }
    SlotHold(const SlotHold &) = delete;
    SlotHold &operator=(const SlotHold &) = delete;

    void release()
    {
        if (held_.exchange(false))
            slots_.release();
    }

private:
    NetworkSlots &slots_;
    std::atomic<bool> held_{true};
};

// Feeds one download's row of the board; says on the board, unless it is
// quiet, when an attempt failed or the data held had to go.
class BoardEvents : public JobEvents {
public:
    BoardEvents(ProgressBoard &board, int row, const std::string &url, bool chatty, SlotHold &slot)
        : board_(board), row_(row), url_(url), chatty_(chatty), slot_(slot)
    {
    }

    void starting_over(download::Continuation why) override
    {
        if (!chatty_)
            return;
        if (why == download::Continuation::whole_again)
            board_.print_always(url_ + ": the server sent the whole file again; starting over");
        else if (why == download::Continuation::changed)
            board_.print_always(url_ + ": the file on the server has changed; starting over");
    }

    void resuming(int64_t held, int64_t size) override
    {
        if (chatty_)
            board_.print_always(url_ + ": resuming at byte " + std::to_string(held) + " of " + std::to_string(size));
    }

    void transfer_started(int64_t size, int64_t held) override { board_.set_size(row_, size, held); }

    void advanced(int64_t bytes) override { board_.advance(row_, bytes); }

    void finishing() override { slot_.release(); }

    void retrying(int attempt, int attempts, const char *reason, bool resumable, int64_t held, int64_t size,
                  int wait_ms) override
    {
        if (!chatty_)
            return;
        char line[FETCH_ERR_STRING_LEN + 160];
        if (resumable)
            snprintf(line, sizeof line, "attempt %d of %d failed (%s); resuming at byte %lld of %lld in %g s",
                     attempt, attempts, reason, static_cast<long long>(held), static_cast<long long>(size),
                     wait_ms / 1000.0);
        else
            snprintf(line, sizeof line, "attempt %d of %d failed (%s); trying again in %g s", attempt, attempts,
                     reason, wait_ms / 1000.0);
        board_.print_always(url_ + ": " + line);
    }

private:
    ProgressBoard &board_;
    const int row_;
    const std::string &url_;
    const bool chatty_;
    SlotHold &slot_;
};

// One get run: the targets, the board, and the workers that download.
class GetRun {
public:
    GetRun(const Options &options, const TargetDirectory &dir, std::vector<Target> targets)
        : options_(options), dir_(dir), flags_(options.library_flags()), targets_(std::move(targets)),
          statuses_(targets_.size(), Status::not_run), slots_(options.jobs),
          board_(stderr, board_mode(options), runnable_count())
    {
        for (size_t i = 0; i < targets_.size(); i++)
            if (targets_[i].error.empty())
                runnable_.push_back(i);
    }

    // Reports the targets that fail without a download, downloads the
    // others, and returns the exit status.
    int run();

private:
    static ProgressBoard::Mode board_mode(const Options &options)
    {
        if (options.quiet)
            return ProgressBoard::Mode::quiet;
        // The library's diagnostics go straight to standard error, between
        // the lines of a block drawn in place.
        return isatty(STDERR_FILENO) && !options.verbose ? ProgressBoard::Mode::terminal
                                                         : ProgressBoard::Mode::lines;
    }

    int runnable_count() const
    {
        int n = 0;
        for (const Target &t : targets_)
            n += t.error.empty() ? 1 : 0;
        return n;
    }

    void work();
    void download(size_t index, SlotHold &slot);
    void report(size_t index, Status status, int64_t size, const std::string &error);

    const Options &options_;
    const TargetDirectory &dir_;
    const std::string flags_;
    const std::vector<Target> targets_;
    // Each target's status, written by the one thread that runs it and read
    // once the workers are joined.
    std::vector<Status> statuses_;
    // The targets to download, and the next of them to start.
    std::vector<size_t> runnable_;
    std::atomic<size_t> next_{0};
    NetworkSlots slots_;
    ProgressBoard board_;
};

void GetRun::report(size_t index, Status status, int64_t size, const std::string &error)
{
    const Target &t = targets_[index];
    statuses_[index] = status;
    if (!error.empty())
        board_.print_always(t.url + ": " + error);
    if (!options_.json)
        return;
    nlohmann::ordered_json line;
    line["url"] = t.url;
    line["path"] = t.path.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(t.path);
    line["size"] = size >= 0 ? nlohmann::ordered_json(size) : nlohmann::ordered_json(nullptr);
    line["status"] = status_text(status);
    line["error"] = error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(error);
    print_json_line(line);
}

void GetRun::download(size_t index, SlotHold &slot)
{
    const Target &t = targets_[index];
    const std::string shown = options_.to_stdout() ? "standard output" : t.path;
    int row = board_.add(t.name);
    BoardEvents events(board_, row, t.url, !options_.quiet, slot);

    JobPlan plan;
    plan.url = t.url.c_str();
    if (options_.to_stdout()) {
        plan.out_fd = STDOUT_FILENO;
    } else {
        plan.dir_fd = dir_.fd();
        plan.part_name = t.part_name.c_str();
        plan.final_name = t.name.c_str();
    }
    plan.flags = flags_.c_str();
    plan.retry = {options_.retries + 1, options_.retry_wait_ms()};
    plan.resume = !options_.no_resume;
    plan.replace = t.replace;
    plan.if_modified_since = t.if_modified_since;
    plan.keep_server_time = options_.newer;
    plan.sync = options_.sync;
    plan.segments = options_.segments;
    plan.stop = &g_signal;
    JobResult result = download::run_job(plan, events);

    switch (result.status) {
    case JobStatus::done:
        board_.finish(row, options_.to_stdout() ? "wrote " + format_bytes(result.held) + " to standard output"
                                                : "saved " + shown + " (" + format_bytes(result.held) + ")");
        report(index, Status::downloaded, result.held, "");
        break;
    case JobStatus::unchanged:
        board_.finish(row, "unchanged " + shown);
        report(index, Status::unchanged, t.local_size, "");
        break;
    case JobStatus::interrupted:
        board_.finish(row, "interrupted " + shown + (result.part_kept ? " (partial file kept)" : ""), false);
        report(index, Status::interrupted, -1, "");
        break;
    case JobStatus::no_file:
        board_.finish(row, "", false);
        report(index, Status::failed, -1,
               t.part_name + ": " + (result.reason[0] != '\0' ? result.reason : "Cannot create the file"));
        break;
    case JobStatus::failed:
        board_.finish(row, "", false);
        report(index, Status::failed, -1, result.reason[0] != '\0' ? result.reason : "Download failed");
        break;
    }
}

void GetRun::work()
{
    for (;;) {
        slots_.acquire();
        SlotHold slot(slots_);
        if (stop_signal() != 0)
            return;
        size_t next = next_.fetch_add(1);
        if (next >= runnable_.size())
            return;
        download(runnable_[next], slot);
    }
}

int GetRun::run()
{
    for (size_t i = 0; i < targets_.size(); i++)
        if (!targets_[i].error.empty())
            report(i, Status::failed, -1, targets_[i].error);

    // Beside the -j downloads on the network, as many more may be waiting
    // for the disk to finish theirs.
    const size_t workers = std::min(static_cast<size_t>(options_.jobs) * kWorkersPerSlot, runnable_.size());
    std::vector<std::thread> threads;
    threads.reserve(workers);
    try {
        for (size_t i = 0; i < workers; i++)
            threads.emplace_back([this] { work(); });
    } catch (const std::system_error &) {
        // Out of threads: those made share the work, or this one does it.
        if (threads.empty())
            work();
    }
    for (std::thread &thread : threads)
        thread.join();
    board_.close();

    bool failed = false;
    for (size_t i = 0; i < targets_.size(); i++) {
        if (statuses_[i] == Status::not_run && targets_[i].error.empty())
            report(i, Status::interrupted, -1, "");
        failed = failed || statuses_[i] == Status::failed;
    }
    if (stop_signal() != 0)
        return kExitSignalBase + stop_signal();
    return failed ? kExitFailure : 0;
}

} // namespace

int run_get(const Options &options)
{
    std::vector<std::string> urls = options.urls;
    for (const std::string &file : options.input_files) {
        std::string error;
        if (!read_url_file(file, &urls, &error)) {
            fprintf(stderr, "orvfetch: %s: %s\n", file.c_str(), error.c_str());
            return kExitFailure;
        }
    }
    if (options.output && urls.size() != 1)
        return usage_error(Command::get, "-o takes a single URL; " + std::to_string(urls.size()) + " given");
    if (urls.empty())
        return 0;

    catch_stop_signals();
    std::vector<Source> sources = options.recursive
                                      ? listed_sources(urls, options.pattern, options.library_flags())
                                      : plain_sources(std::move(urls));
    if (stop_signal() != 0)
        return kExitSignalBase + stop_signal();

    std::string output_dir, output_name;
    std::optional<TargetDirectory> dir;
    if (options.to_stdout())
        dir.emplace();
    else if (options.output && split_output_path(*options.output, &output_dir, &output_name))
        dir.emplace(output_dir);
    else
        dir.emplace(options.directory);
    GetRun run(options, *dir, plan_targets(options, *dir, std::move(sources)));
    sources = std::vector<Source>();
    return run.run();
}

} // namespace orvfetch::cli

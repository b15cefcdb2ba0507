// SPDX-License-Identifier: MIT
// One download: fetch into the partial file (retrying and resuming after
// transient failures, over one connection or several ranged ones), make it
// durable, rename it into place.
#include "download/job.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "download/finish.h"
#include "download/part_file.h"
#include "download/ranges.h"
#include "download/space.h"

namespace orvfetch::download {

namespace {

struct UrlFree {
    void operator()(FetchUrl *u) const { fetchUrlFree(u); }
};
struct StreamClose {
    void operator()(FetchStream *s) const { fetchStreamClose(s); }
};
using UrlPtr = std::unique_ptr<FetchUrl, UrlFree>;
using StreamPtr = std::unique_ptr<FetchStream, StreamClose>;

constexpr char kChangedText[] = "The file on the server has changed";
constexpr char kNoRestartText[] = "Cannot start over: the data already went to the output";

// Whether anything (a link included) has the name in dir_fd.
bool present(int dir_fd, const char *name)
{
    struct stat st;
    return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

enum class Outcome {
    done,        // the whole file is held
    again,       // start over at once, without counting an attempt
    transient,   // worth another attempt; reason_ says why
    fatal,       // the job ends; reason_ says why
    no_file,     // the partial file could not be created
    interrupted, // *stop was set
    unchanged,   // the conditional get found nothing newer
};

// One piece of the file that a ranged connection fetches.
struct Piece {
    enum class State {
        pending,  // nobody fetches it
        starting, // a connection asked for it and waits for the answer
        running,  // bytes flow into it
        done,     // ended: [begin, pos) is held, the rest pending again if any
    };
    int64_t begin;
    int64_t pos; // the next byte to write
    int64_t end;
    State state = State::pending;
};

class Job {
public:
    Job(const JobPlan &plan, JobEvents &events) : plan_(plan), events_(events)
    {
        flags_ = plan.flags != nullptr ? plan.flags : "";
        if (plan.if_modified_since > 0)
            flags_ += 'i';
    }
    ~Job()
    {
        if (fd_ >= 0 && fd_ != plan_.out_fd)
            close(fd_);
    }
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;

    JobResult run();

private:
    friend class Segments;

    bool stopped() const { return plan_.stop != nullptr && plan_.stop->load() != 0; }
    // Data can be resumed only against the size and the date of the answer
    // it came from: with the size alone, a changed file of the same size
    // would be spliced from old and new bytes.
    bool validated() const { return size_ > 0 && mtime_ > 0; }
    bool resumable() const { return validated() && !held_.empty() && fd_ >= 0 && plan_.out_fd < 0; }
    int64_t have() const { return held_.prefix(); }

    Outcome attempt();
    Outcome transfer(FetchStream *stream);
    Outcome fail(Outcome outcome, const char *text);
    bool accept_answer(const FetchUrl &answered, int64_t offset, const FetchUrlInfo &info);
    bool drop_data();
    Outcome drop_failed() { return fail(Outcome::fatal, errno == ESPIPE ? kNoRestartText : strerror(errno)); }
    int segment_count() const;
    Outcome finish();
    void end_transfer(bool complete);
    void keep_part();
    void remove_part();
    JobResult result(JobStatus status);
    JobResult conclude(JobStatus status, bool keep);

    const JobPlan &plan_;
    JobEvents &events_;
    std::string flags_;
    UrlPtr record_;
    int fd_ = -1;       // the partial file (or plan_.out_fd), once opened or created
    RangeSet held_;     // the bytes of the file it holds
    int64_t size_ = -1; // whole size of the answer the data belongs to
    int64_t mtime_ = 0; // and its Last-Modified
    bool announced_ = false;
    bool resumed_ = false;        // holding an earlier run's data, not yet confirmed
    bool ranges_refused_ = false; // the server answered a range with the whole file
    bool transferring_ = false;   // transfer_started ran without transfer_ended
    // The failure's text, copied at once: closing the stream may set a last
    // error of its own, and strerror's buffer may be reused.
    char reason_[FETCH_ERR_STRING_LEN] = "";
};

// The ranged connections of one attempt: each runs on its own thread,
// fetches a piece and, when its stream goes on past the piece's end into a
// piece nobody fetches, goes on with it; a connection whose piece is done
// asks for another, and when none is left takes the second half of the
// largest rest another connection still has to fetch, so that a slow
// connection does not hold up the end.  A connection that fails leaves the
// rest of its piece to the others; the attempt ends when no connection is
// left.
class Segments {
public:
    Segments(Job &job, int connections) : job_(job), connections_(connections) {}

    // Runs the connections; first is the stream already open at the first
    // piece's start.  Updates the job's held ranges.
    Outcome run(StreamPtr first);

private:
    void worker(StreamPtr stream, int piece);
    int claim_pending();
    int piece_at(int64_t begin) const;
    bool open_piece(int piece, StreamPtr &stream);
    bool pump(StreamPtr &stream, int &piece);
    void release(int piece);
    void abort(Outcome outcome, const char *text);
    bool cancelled() const { return aborted_.load(std::memory_order_relaxed) || job_.stopped(); }

    Job &job_;
    const int connections_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Pieces are only ever appended once the connections run: a reference
    // to one stays valid.  The state, pos and end of each are under mutex_;
    // a connection reads its own piece's pos without it (it alone moves it).
    std::deque<Piece> pieces_;
    std::atomic<bool> aborted_{false};
    Outcome abort_outcome_ = Outcome::fatal; // under mutex_
    std::string abort_text_;                 // under mutex_
    std::string transient_text_;             // under mutex_: the last transient failure
};

Outcome Job::fail(Outcome outcome, const char *text)
{
    snprintf(reason_, sizeof reason_, "%s", text);
    return outcome;
}

// Throws away the data held so far: the next byte written is the file's
// first.  False with errno set when the file cannot be emptied (standard
// output cannot take back what it was given).
bool Job::drop_data()
{
    resumed_ = false;
    if (plan_.out_fd >= 0 && !held_.empty()) {
        errno = ESPIPE;
        return false;
    }
    held_.clear();
    return fd_ < 0 || plan_.out_fd >= 0 || (ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0);
}

// Takes an answer's size and date as those of the data held unless it
// continues that data, which is then dropped.  False only when the data
// cannot be dropped.
bool Job::accept_answer(const FetchUrl &answered, int64_t offset, const FetchUrlInfo &info)
{
    Continuation c = check_continuation(Held{offset, size_, mtime_}, answered, info);
    // Data held further on (ranges with a gap at the start) makes an answer
    // from byte 0 a continuation only of the same file.
    if (c == Continuation::fresh && !held_.empty())
        c = info.size == size_ && info.mtime == mtime_ && answered.offset == 0 ? Continuation::continues
                                                                                : Continuation::changed;
    switch (c) {
    case Continuation::continues:
        return true;
    case Continuation::whole_again:
    case Continuation::changed:
        events_.starting_over(c);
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

// How many ranged connections the rest of the file is worth: none for a
// body written out as it comes, or one without the size and date every
// range must repeat, or once the server has answered a range with the
// whole file.
int Job::segment_count() const
{
    if (plan_.out_fd >= 0 || !validated() || ranges_refused_)
        return 1;
    const int64_t rest = size_ - held_.covered();
    const int64_t worth = std::max<int64_t>(1, rest / kMinSegmentSize);
    return static_cast<int>(std::min<int64_t>({worth, plan_.segments, kMaxSegments}));
}

Outcome Job::attempt()
{
    // Data can be resumed only against a known size and date; without
    // them every attempt starts from the beginning.
    if (!held_.empty() && !validated() && !drop_data())
        return drop_failed();
    // The first byte not held: with ranges held further on, a connection
    // that asks for the whole file would bring them again.
    const std::vector<ByteRange> gaps = held_.gaps(size_ > 0 ? size_ : INT64_MAX);
    const int64_t offset = held_.empty() || gaps.empty() ? have() : gaps.front().begin;
    FetchUrl &u = *record_;
    u.offset = offset;
    u.length = 0;
    u.last_modified = plan_.if_modified_since;
    FetchUrlInfo info{-1, 0, 0};
    StreamPtr stream(plan_.get(&u, &info, flags_.c_str()));
    if (stream == nullptr) {
        if (stopped())
            return Outcome::interrupted;
        int code = fetchLastErrCode;
        snprintf(reason_, sizeof reason_, "%s", fetchLastErrString);
        if (code == FETCH_E_UNCHANGED)
            return Outcome::unchanged;
        // A range the server refuses (the file shrank, or it answers a range
        // we did not ask for): the data held is of no use, but the file may
        // well still be there.
        if (offset > 0 && (code == FETCH_E_UNAVAIL || code == FETCH_E_PROTO)) {
            events_.starting_over(Continuation::changed);
            return drop_data() ? Outcome::again : drop_failed();
        }
        return is_transient(code) ? Outcome::transient : Outcome::fatal;
    }
    if (stopped())
        return Outcome::interrupted;
    const bool fresh_part = fd_ < 0;
    if (fd_ < 0) {
        fd_ = plan_.out_fd >= 0 ? plan_.out_fd : create_part(plan_.dir_fd, plan_.part_name);
        if (fd_ < 0)
            return fail(Outcome::no_file, strerror(errno));
    }
    if (!announced_) {
        events_.announced(info.size);
        announced_ = true;
    }
    const bool resuming = resumed_;
    if (!accept_answer(u, offset, info))
        return drop_failed();
    if (u.offset != (held_.empty() ? 0 : offset)) {
        // A range that starts elsewhere than asked: nothing it carries can
        // be placed.
        return Outcome::again;
    }
    if (u.offset == 0 && offset > 0)
        ranges_refused_ = true;
    if (resuming && resumed_) {
        events_.resuming(held_.covered(), size_);
        resumed_ = false;
    }

    // With a known size, the size and the room for the rest are checked
    // before any of it is written.
    if (size_ > *plan_.max_size)
        return fail(Outcome::fatal, strerror(EFBIG));
    if (plan_.out_fd < 0 && size_ > held_.covered() &&
        space_below(fd_, static_cast<uint64_t>(size_ - held_.covered())))
        return fail(Outcome::fatal, strerror(ENOSPC));
    const int connections = segment_count();
    if (connections > 1 || !held_.contiguous())
        return Segments(*this, connections).run(std::move(stream));
    // A trailer from an earlier run goes before new data is added.  A file
    // this attempt created is empty already.
    if (plan_.out_fd < 0 && !fresh_part &&
        (ftruncate(fd_, have()) != 0 || lseek(fd_, have(), SEEK_SET) != have()))
        return fail(Outcome::fatal, strerror(errno));
    return transfer(stream.get());
}

// Reads the stream to its end into the partial file.
Outcome Job::transfer(FetchStream *stream)
{
    events_.transfer_started(size_, have());
    transferring_ = true;
    GrowthCheck growth(have());
    char buf[kTransferBufferSize];
    ssize_t n;
    // A signal that lands between the check below and the next read is not
    // lost: the library was interrupted, so that read fails at once.
    while ((n = fetchStreamRead(stream, buf, sizeof buf)) > 0) {
        const int64_t at = have();
        if (size_ >= 0 && at + n > size_)
            return fail(Outcome::fatal, "More data than the server announced");
        if (int refusal = size_ < 0 && plan_.out_fd < 0
                              ? growth.check(fd_, at, n, *plan_.max_size, *plan_.space_reserve)
                              : 0)
            return fail(Outcome::fatal, strerror(refusal));
        if (size_ < 0 && at + n > *plan_.max_size)
            return fail(Outcome::fatal, strerror(EFBIG));
        if (write_all(fd_, buf, static_cast<size_t>(n)) < 0)
            return fail(Outcome::fatal, strerror(errno));
        held_.add(at, at + n);
        events_.advanced(n);
        if (stopped())
            return Outcome::interrupted;
    }
    if (n < 0)
        return stopped() ? Outcome::interrupted : fail(Outcome::transient, fetchLastErrString);
    if (size_ >= 0 && have() < size_)
        return fail(Outcome::transient, "Less data than the server announced");
    return Outcome::done;
}

Outcome Segments::run(StreamPtr first)
{
    Job &job = job_;
    // The file gets its whole length at once (holes where nothing is held
    // yet); a plain trailer after the data held goes first (a range
    // trailer lies beyond the length).
    if ((job.held_.contiguous() && ftruncate(job.fd_, job.have()) != 0) || ftruncate(job.fd_, job.size_) != 0)
        return job.fail(Outcome::fatal, strerror(errno));
    std::vector<Piece> pieces;
    for (const ByteRange &gap : job.held_.gaps(job.size_))
        pieces.push_back(Piece{gap.begin, gap.begin, gap.end});
    // Fewer gaps than connections: the largest pieces are halved while
    // both halves stay worth a connection.
    while (static_cast<int>(pieces.size()) < connections_) {
        auto largest = std::max_element(pieces.begin(), pieces.end(), [](const Piece &a, const Piece &b) {
            return a.end - a.begin < b.end - b.begin;
        });
        const int64_t len = largest->end - largest->begin;
        if (len < 2 * kMinSegmentSize)
            break;
        const int64_t middle = largest->begin + len / 2;
        Piece second{middle, middle, largest->end};
        largest->end = middle;
        pieces.insert(largest + 1, second);
    }
    pieces_.assign(pieces.begin(), pieces.end());
    pieces_[0].state = Piece::State::running;

    job.events_.transfer_started(job.size_, job.held_.covered());
    job.transferring_ = true;
    std::vector<std::thread> threads;
    for (int i = 1; i < connections_; i++) {
        try {
            threads.emplace_back(&Segments::worker, this, StreamPtr(), -1);
        } catch (const std::system_error &) {
            break; // fewer connections then
        }
    }
    worker(std::move(first), 0);
    for (std::thread &t : threads)
        t.join();

    for (const Piece &p : pieces_)
        job.held_.add(p.begin, p.pos);
    if (job.stopped())
        return Outcome::interrupted;
    if (aborted_ && abort_outcome_ == Outcome::again) {
        // A ranged answer described another file: the data held belongs to
        // the old one, and the next try starts the new one from its start.
        // Kept, it would make that try ask for a range again, meet the
        // change once more and end the job.
        job.events_.starting_over(Continuation::changed);
        return job.drop_data() ? Outcome::again : job.drop_failed();
    }
    if (aborted_)
        return job.fail(abort_outcome_, abort_text_.c_str());
    if (job.held_.covered() == job.size_)
        return Outcome::done;
    if (job.ranges_refused_) {
        // The server sends only whole files: what is held with gaps cannot
        // be completed, and the next attempt starts over on one connection.
        job.events_.starting_over(Continuation::whole_again);
        return job.drop_data() ? Outcome::again : job.drop_failed();
    }
    return job.fail(Outcome::transient, transient_text_.empty() ? "Protocol error" : transient_text_.c_str());
}

// The first pending piece, or else a new one cut from the largest rest of
// a running piece, now starting; -1 when there is none.
int Segments::claim_pending()
{
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < pieces_.size(); i++)
        if (pieces_[i].state == Piece::State::pending && pieces_[i].pos < pieces_[i].end) {
            pieces_[i].state = Piece::State::starting;
            return static_cast<int>(i);
        }
    if (job_.ranges_refused_)
        return -1;
    Piece *largest = nullptr;
    for (Piece &p : pieces_)
        if (p.state == Piece::State::running && (largest == nullptr || p.end - p.pos > largest->end - largest->pos))
            largest = &p;
    // Both halves must stay worth a connection; the running one never
    // loses bytes it may be writing (at most one read past its pos).
    if (largest == nullptr || largest->end - largest->pos < 2 * kMinSegmentSize)
        return -1;
    const int64_t middle = largest->pos + (largest->end - largest->pos) / 2;
    pieces_.push_back(Piece{middle, middle, largest->end, Piece::State::starting});
    largest->end = middle;
    return static_cast<int>(pieces_.size() - 1);
}

// The piece that starts at `begin`; -1 when none does.  Called under mutex_.
int Segments::piece_at(int64_t begin) const
{
    for (size_t i = 0; i < pieces_.size(); i++)
        if (pieces_[i].begin == begin)
            return static_cast<int>(i);
    return -1;
}

// Gives a piece that stopped short back to the others.
void Segments::release(int piece)
{
    std::lock_guard lock(mutex_);
    Piece &p = pieces_[static_cast<size_t>(piece)];
    p.state = p.pos < p.end ? Piece::State::pending : Piece::State::done;
    changed_.notify_all();
}

void Segments::abort(Outcome outcome, const char *text)
{
    std::lock_guard lock(mutex_);
    if (!aborted_) {
        abort_outcome_ = outcome;
        abort_text_ = text;
        aborted_ = true;
    }
    changed_.notify_all();
}

// Asks for a piece from its next byte on.  False when the connection is of
// no further use; the piece is pending again then.
bool Segments::open_piece(int piece, StreamPtr &stream)
{
    Job &job = job_;
    int64_t at;
    {
        std::lock_guard lock(mutex_);
        at = pieces_[static_cast<size_t>(piece)].pos;
    }
    UrlPtr u(fetchUrlCopy(job.record_.get()));
    if (u == nullptr) {
        release(piece);
        abort(Outcome::fatal, strerror(ENOMEM));
        return false;
    }
    u->offset = at;
    u->length = 0;
    u->last_modified = 0;
    FetchUrlInfo info{-1, 0, 0};
    // Each range must come from the very file the first answer described:
    // no conditional get here, it would turn into a refusal.
    std::string flags = job.flags_;
    flags.erase(std::remove(flags.begin(), flags.end(), 'i'), flags.end());
    stream.reset(job.plan_.get(u.get(), &info, flags.c_str()));
    if (stream == nullptr) {
        const int code = fetchLastErrCode;
        std::string text = fetchLastErrString;
        release(piece);
        if (!job.stopped()) {
            if (is_transient(code)) {
                std::lock_guard lock(mutex_);
                transient_text_ = text;
            } else {
                abort(Outcome::fatal, text.c_str());
            }
        }
        return false;
    }
    if (info.size != job.size_ || info.mtime != job.mtime_) {
        stream.reset();
        release(piece);
        abort(Outcome::again, kChangedText);
        return false;
    }
    if (u->offset != at) {
        // The whole file again: this server does not answer ranges.  The
        // connection that reads from the start goes on through the pieces
        // nobody else can fetch.
        stream.reset();
        {
            std::lock_guard lock(mutex_);
            job.ranges_refused_ = true;
        }
        release(piece);
        return false;
    }
    std::lock_guard lock(mutex_);
    pieces_[static_cast<size_t>(piece)].state = Piece::State::running;
    changed_.notify_all();
    return true;
}

// Writes what the stream brings into the piece, and into the next ones
// while nobody else fetches them.  Returns false when the stream broke (the
// piece is pending again), true when the stream is of no further use
// because the pieces after it are held or fetched by others.
bool Segments::pump(StreamPtr &stream, int &piece)
{
    Job &job = job_;
    char buf[kTransferBufferSize];
    for (;;) {
        const ssize_t n = fetchStreamRead(stream.get(), buf, sizeof buf);
        bool complete;
        {
            std::lock_guard lock(mutex_);
            const Piece &current = pieces_[static_cast<size_t>(piece)];
            complete = current.pos == current.end;
        }
        if (n == 0 && complete) {
            // The body ended with the file: the connection goes back to
            // the cache, ready for another piece.
            release(piece);
            return true;
        }
        if (n <= 0 || cancelled()) {
            if (n < 0 && !job.stopped()) {
                std::lock_guard lock(mutex_);
                transient_text_ = fetchLastErrString;
            } else if (n == 0) {
                std::lock_guard lock(mutex_);
                transient_text_ = "Less data than the server announced";
            }
            release(piece);
            return false;
        }
        const char *data = buf;
        size_t left = static_cast<size_t>(n);
        while (left > 0) {
            Piece *current;
            size_t take;
            {
                std::unique_lock lock(mutex_);
                current = &pieces_[static_cast<size_t>(piece)];
                Piece &p = *current;
                if (p.pos == p.end) {
                    // A connection still waiting for its answer may yet
                    // find that the server sends no ranges; then this
                    // stream goes on into its piece.
                    int next = -1;
                    changed_.wait(lock, [&] {
                        next = piece_at(p.end);
                        return aborted_ || next < 0 ||
                               pieces_[static_cast<size_t>(next)].state != Piece::State::starting;
                    });
                    p.state = Piece::State::done;
                    if (aborted_ || next < 0 || pieces_[static_cast<size_t>(next)].state != Piece::State::pending)
                        return true;
                    pieces_[static_cast<size_t>(next)].state = Piece::State::running;
                    piece = next;
                    continue;
                }
                take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(left), p.end - p.pos));
            }
            Piece &p = *current;
            size_t written = 0;
            while (written < take) {
                const ssize_t w = pwrite(job.fd_, data + written, take - written, p.pos + static_cast<int64_t>(written));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    const int err = w == 0 ? ENOSPC : errno;
                    {
                        std::lock_guard lock(mutex_);
                        p.pos += static_cast<int64_t>(written);
                    }
                    release(piece);
                    abort(Outcome::fatal, strerror(err));
                    return false;
                }
                written += static_cast<size_t>(w);
            }
            {
                std::lock_guard lock(mutex_);
                p.pos += static_cast<int64_t>(take);
            }
            job.events_.advanced(static_cast<int64_t>(take));
            data += take;
            left -= take;
        }
    }
}

// One connection: the piece it was given (with its stream already open),
// then pending pieces until none is left or the attempt is called off.
void Segments::worker(StreamPtr stream, int piece)
{
    for (;;) {
        if (piece < 0) {
            if (cancelled() || (piece = claim_pending()) < 0)
                return;
            if (!open_piece(piece, stream))
                return;
        }
        const bool more = pump(stream, piece);
        stream.reset();
        if (!more)
            return;
        piece = -1;
    }
}

void Job::end_transfer(bool complete)
{
    if (transferring_)
        events_.transfer_ended(complete);
    transferring_ = false;
}

// Leaves the data held for the next run, with the trailer that lets it
// check the file has not changed meanwhile.  A file that cannot be kept
// whole is removed.
void Job::keep_part()
{
    if (!keep_partial(fd_, held_, size_, mtime_))
        remove_part();
}

void Job::remove_part()
{
    if (fd_ < 0 || plan_.out_fd >= 0)
        return;
    close(fd_);
    fd_ = -1;
    unlinkat(plan_.dir_fd, plan_.part_name, 0);
}

// The whole file is there: flush it, rename it into place, flush the
// directory, so that a crash never leaves a short file under the name.
Outcome Job::finish()
{
    if (plan_.out_fd >= 0)
        return Outcome::done;
    events_.finishing();
    const int err = durable_finish(fd_, plan_.dir_fd, plan_.part_name, plan_.final_name, plan_.replace,
                                   plan_.keep_server_time ? mtime_ : 0, plan_.sync);
    fd_ = -1;
    if (err != 0) {
        unlinkat(plan_.dir_fd, plan_.part_name, 0);
        return fail(Outcome::fatal, strerror(err));
    }
    return Outcome::done;
}

JobResult Job::result(JobStatus status)
{
    JobResult r;
    r.status = status;
    r.announced = announced_;
    r.size = size_;
    r.mtime = mtime_;
    r.held = held_.covered();
    snprintf(r.reason, sizeof r.reason, "%s", reason_);
    return r;
}

// The job's result; the data held stays for a later run when `keep`
// allows and it can be resumed, else it is removed.
JobResult Job::conclude(JobStatus status, bool keep)
{
    JobResult r = result(status);
    if (keep && resumable()) {
        keep_part();
        r.part_kept = true;
    } else {
        remove_part();
    }
    return r;
}

JobResult Job::run()
{
    record_.reset(fetchUrlParse(plan_.url));
    if (record_ == nullptr) {
        fail(Outcome::fatal, fetchLastErrString);
        return result(JobStatus::failed);
    }
    if (plan_.out_fd < 0) {
        bool exists = false;
        EarlierPart earlier;
        if (plan_.resume)
            earlier = open_earlier_part(plan_.dir_fd, plan_.part_name, &exists);
        else
            exists = present(plan_.dir_fd, plan_.part_name);
        if (earlier.fd >= 0) {
            fd_ = earlier.fd;
            held_ = std::move(earlier.held);
            size_ = earlier.size;
            mtime_ = earlier.mtime;
            resumed_ = true;
        } else if (exists && !plan_.replace) {
            // Something else has the partial file's name: a file of the
            // user's, not ours to replace.
            fail(Outcome::no_file, strerror(EEXIST));
            return result(JobStatus::no_file);
        }
        if (!plan_.replace && present(plan_.dir_fd, plan_.final_name)) {
            fail(Outcome::fatal, strerror(EEXIST));
            return result(JobStatus::failed);
        }
    }

    for (int attempt = 1;; attempt++) {
        // One fresh start from the beginning is allowed within an attempt.
        Outcome outcome = this->attempt();
        if (outcome == Outcome::again && !stopped()) {
            end_transfer(false);
            outcome = this->attempt();
        }
        if (outcome == Outcome::again)
            outcome = fail(Outcome::fatal, "Protocol error");
        if (stopped())
            outcome = Outcome::interrupted;
        if (outcome == Outcome::done)
            outcome = finish();
        switch (outcome) {
        case Outcome::done:
            end_transfer(true);
            return result(JobStatus::done);
        case Outcome::unchanged:
            end_transfer(false);
            return result(JobStatus::unchanged);
        case Outcome::interrupted:
            end_transfer(false);
            return conclude(JobStatus::interrupted, true);
        case Outcome::transient:
            if (attempt < plan_.retry.attempts)
                break;
            [[fallthrough]];
        default: {
            // A failed finish has its transfer ended as complete: the bytes
            // all arrived.
            end_transfer(fd_ < 0 && outcome == Outcome::fatal && held_.covered() == size_);
            // Data worth resuming stays: after transient failures, and when
            // no answer of this run cast doubt on it.
            JobResult r = conclude(outcome == Outcome::no_file ? JobStatus::no_file : JobStatus::failed,
                                   outcome == Outcome::transient || !announced_);
            r.transient = outcome == Outcome::transient;
            return r;
        }
        }
        end_transfer(false);
        const int wait_ms = retry_wait_ms(plan_.retry, attempt);
        events_.retrying(attempt, plan_.retry.attempts, reason_, resumable(), held_.covered(), size_, wait_ms);
        pause_ms(wait_ms, plan_.stop);
        if (stopped())
            return conclude(JobStatus::interrupted, true);
    }
}

} // namespace

JobResult run_job(const JobPlan &plan, JobEvents &events)
{
    try {
        Job job(plan, events);
        return job.run();
    } catch (const std::bad_alloc &) {
        JobResult r;
        snprintf(r.reason, sizeof r.reason, "%s", strerror(ENOMEM));
        return r;
    }
}

} // namespace orvfetch::download

// SPDX-License-Identifier: MIT
// One download from a URL into a file: the partial file beside the target,
// attempts with resume, one or several ranged connections, the durable
// finish.  The programs differ only in what they say about it, which they
// learn through JobEvents.
#pragma once

#include <atomic>
#include <cstdint>

#include <fetch/fetch.h>

#include "download/continuation.h"
#include "download/retry.h"

namespace orvfetch::download {

// Opens a URL record for reading from url->offset on and writes back where
// the delivered data begins; fetchGet outside the tests.
using GetFn = FetchStream *(*)(FetchUrl *url, FetchUrlInfo *info, const char *flags);

// Bytes asked of the stream per read.  32 KiB writes to the file cost the
// kernel least per byte on measurement; larger ones cost more again.
inline constexpr size_t kTransferBufferSize = 32 * 1024;

// The most ranged connections one download opens.
inline constexpr int kMaxSegments = 16;

// A ranged connection is worth opening for at least this many bytes: below
// it, the round trip to start it costs more than it gains.
inline constexpr int64_t kMinSegmentSize = int64_t(1) << 20;

inline constexpr int64_t kDefaultMaxSize = int64_t(64) << 30;
inline constexpr uint64_t kDefaultSpaceReserve = uint64_t(64) << 20;

// What to download and how.  The pointers are not owned and must outlive
// the call.
struct JobPlan {
    const char *url = nullptr;
    int dir_fd = -1;                // directory of the partial and the final file
    const char *part_name = nullptr; // the partial file in dir_fd
    const char *final_name = nullptr; // the name it is renamed to when whole
    // Not -1: the body is written to this descriptor as it arrives (standard
    // output) instead of a partial file; nothing is kept, renamed or
    // resumed from an earlier run, and a retry continues only where the
    // server proves it sends the same file.
    int out_fd = -1;
    const char *flags = "";        // the library's flags for every get
    GetFn get = fetchGet;
    RetryPolicy retry{5, 1000};
    // The largest file written, and the free space a body of unknown size
    // must leave; read at every check, so that they may change while the
    // job runs.
    const int64_t *max_size = &kDefaultMaxSize;
    const uint64_t *space_reserve = &kDefaultSpaceReserve;
    bool resume = true;            // an earlier run's partial file is resumed
    // The final name may replace an existing file; without it the rename
    // refuses to (and the job fails with "File exists").
    bool replace = true;
    // Above 0: a conditional get; a server that answers "not modified"
    // ends the job as JobStatus::unchanged.
    int64_t if_modified_since = 0;
    // The finished file is flushed to disk, and its directory after the
    // rename, so that not even a system crash leaves a short file under the
    // name.  Without it the rename alone guarantees that while the system
    // runs; many small files then cost no wait for the disk each.
    bool sync = true;
    // The finished file takes the server's Last-Modified as its
    // modification time, when there is one.
    bool keep_server_time = false;
    // Up to this many ranged connections (1..kMaxSegments) when the server
    // answers ranges and the answer has a size and a Last-Modified.
    int segments = 1;
    // Set (to a signal number) by the program's signal handler, which also
    // calls fetchInterrupt(): the job ends as JobStatus::interrupted.  A
    // lock-free atomic, so that the handler may store it and every
    // connection's thread read it.
    const std::atomic<int> *stop = nullptr;
};

enum class JobStatus {
    done,        // the file is in place
    unchanged,   // the conditional get found nothing newer
    failed,      // see JobResult::reason
    no_file,     // the partial file could not be created
    interrupted, // *stop was set
};

struct JobResult {
    JobStatus status = JobStatus::failed;
    bool announced = false; // a first answer was taken (JobEvents::announced ran)
    bool transient = false; // failed after the last attempt of transient failures
    // The data held was left for a later run (tried: a file that could not
    // be kept whole is removed all the same).
    bool part_kept = false;
    int64_t size = -1;      // the whole size the server announced (-1: none)
    int64_t mtime = 0;      // its Last-Modified (0: none)
    int64_t held = 0;       // bytes held at the end
    char reason[FETCH_ERR_STRING_LEN] = ""; // why it failed
};

// What a job reports while it runs.  With several ranged connections,
// transfer_started, advanced and the others may be called from several
// threads, one at a time per thread: an implementation that keeps state
// locks it.
class JobEvents {
public:
    virtual ~JobEvents() = default;
    // The first answer of the job was taken: size (-1: unknown).
    virtual void announced(int64_t /*size*/) {}
    // An answer does not continue the data held, which is dropped.
    virtual void starting_over(Continuation /*why*/) {}
    // An earlier run's data is confirmed by the server and continued.
    virtual void resuming(int64_t /*held*/, int64_t /*size*/) {}
    // Bytes start to flow: size (-1: unknown) and the bytes already held.
    virtual void transfer_started(int64_t /*size*/, int64_t /*held*/) {}
    virtual void advanced(int64_t /*bytes*/) {}
    // The whole file arrived and the job no longer uses the network: it now
    // waits for the disk to make the file durable before the rename.  A
    // program running several jobs may start another download meanwhile.
    virtual void finishing() {}
    // The bytes stopped flowing: complete after the whole file arrived and
    // was made durable (or failed to be), else cut short.
    virtual void transfer_ended(bool /*complete*/) {}
    // Attempt number `attempt` of `attempts` failed for `reason`; the next
    // starts after wait_ms, at byte `held` of `size` when resumable.
    virtual void retrying(int /*attempt*/, int /*attempts*/, const char * /*reason*/, bool /*resumable*/,
                          int64_t /*held*/, int64_t /*size*/, int /*wait_ms*/) {}
};

// Runs the download.  Never throws; the library's per-thread last error is
// left as the last call set it.  Thread-safe for distinct targets.
JobResult run_job(const JobPlan &plan, JobEvents &events);

} // namespace orvfetch::download

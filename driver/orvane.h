// SPDX-License-Identifier: MIT
// The download driver's logic, kept apart from main so tests can run it
// with their own input, output, directory and stream source.
#pragma once

#include <cstdint>
#include <cstdio>

#include <fetch/fetch.h>

// The tarball's name, both in the URL and as the output file.
inline constexpr char kOrvaneFileName[] = "Orvane-IDE-latest-linux-x86_64.tar.gz";

// Bytes asked of the stream per read.  32 KiB writes to the file cost the
// kernel least per byte on measurement; larger ones cost more again.
inline constexpr size_t kOrvaneTransferBufferSize = 32 * 1024;

// The download URL buffer holds at most this many characters and a NUL.
inline constexpr size_t kOrvaneUrlMax = 95;

// The partial download beside the output file, kept between runs.
inline constexpr char kOrvanePartName[] = "Orvane-IDE-latest-linux-x86_64.tar.gz.part";

// Attempts one run makes before it gives up on transient failures.
inline constexpr int kOrvaneMaxAttempts = 5;

// The program's pause before the second attempt; each later pause doubles
// it (1, 2, 4, 8 s).
inline constexpr int kOrvaneFirstWaitMs = 1000;

// The program's bound on every network wait (connect, handshake, response
// head, each read and write), in seconds: a stalled network ends the
// attempt instead of hanging it.
inline constexpr int kOrvaneTimeoutSeconds = 60;

// The largest file the program writes, in bytes: far above any release
// tarball.  A larger announced size fails at once; a body without a size
// fails when it grows past this.
inline constexpr int64_t kOrvaneMaxSize = int64_t(64) << 30;

// Free space, in bytes, that a body without an announced size must leave on
// the file system: the space is checked again as the file grows, and the
// download fails while this much is still free.
inline constexpr uint64_t kOrvaneSpaceReserve = uint64_t(64) << 20;

// Exit statuses besides 0.
inline constexpr int kOrvaneExitFailure = 255;
inline constexpr int kOrvaneExitSignalBase = 128; // plus the signal number

// Fills url (kOrvaneUrlMax + 1 bytes) with "https://<host>/Orvane/releases/"
// and the file name, cut at kOrvaneUrlMax characters.
void orvane_build_url(char *url, const char *host);

// Opens a URL record for reading from url->offset on and writes back where
// the delivered data begins; fetchGet in the program.
using OrvaneGetFn = FetchStream *(*)(FetchUrl *url, FetchUrlInfo *info, const char *flags);

struct OrvaneIo {
    int in_fd;      // where the one-byte answer is read from
    FILE *out;      // where the prompt and messages go
    int dir_fd;     // directory that receives the file
    bool progress;  // draw a progress line on out while downloading
    OrvaneGetFn get;
    int first_wait_ms; // pause before the second attempt, doubled for each later one
    int64_t max_size = kOrvaneMaxSize;             // the largest file written
    uint64_t space_reserve = kOrvaneSpaceReserve; // free space a body of unknown size leaves
};

// Asks the question, and on "y" downloads url into the directory through
// kOrvanePartName, which is renamed into place (after fsync) only when the
// whole body arrived.  Gets go with the flag "S": a redirect never leaves
// https.  Transient failures are retried, resuming at the bytes already
// held when the first answer gave a size and a Last-Modified date; an
// interrupted run (SIGINT, SIGTERM, attempts exhausted) keeps such a
// partial file for the next run to resume.  SIGINT
// and SIGTERM are caught while the download runs, their handler ends the
// library's blocking calls with fetchInterrupt; the old handlers are back,
// and the library re-armed, before returning.
// Returns the exit status: 0; 255 after a failure message; 128 + the
// signal number after an interruption.
int orvane_run(const char *url, const OrvaneIo &io);

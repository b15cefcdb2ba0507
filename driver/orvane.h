// The download driver's logic, kept apart from main so tests can run it
// with their own input, output, directory and stream source.
#pragma once

#include <cstdio>

#include <fetch/fetch.h>

// The tarball's name, both in the URL and as the output file.
inline constexpr char kOrvaneFileName[] = "Orvane-IDE-latest-linux-x86_64.tar.gz";

// Bytes asked of the stream per read.  32 KiB writes to the file cost the
// kernel least per byte on measurement; larger ones cost more again.
inline constexpr size_t kOrvaneTransferBufferSize = 32 * 1024;

// The download URL buffer holds at most this many characters and a NUL.
inline constexpr size_t kOrvaneUrlMax = 95;

// Fills url (kOrvaneUrlMax + 1 bytes) with "https://<host>/Orvane/releases/"
// and the file name, cut at kOrvaneUrlMax characters.
void orvane_build_url(char *url, const char *host);

// Opens a URL for reading; fetchGetStr in the program.
using OrvaneGetFn = FetchStream *(*)(const char *url, FetchUrlInfo *info, const char *flags);

struct OrvaneIo {
    int in_fd;      // where the one-byte answer is read from
    FILE *out;      // where the prompt and messages go
    int dir_fd;     // directory that receives the file
    bool progress;  // draw a progress line on out while downloading
    OrvaneGetFn get;
};

// Asks the question, and on "y" downloads url into the directory through a
// temporary file that is renamed into place only when the whole body
// arrived.  Returns the exit status: 0, or 255 after a failure message.
int orvane_run(const char *url, const OrvaneIo &io);

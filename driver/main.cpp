// SPDX-License-Identifier: MIT
// orvane-trial: offers the latest Linux tarball of the Orvane IDE trial and
// downloads it over HTTPS into the current directory.
#include <fcntl.h>
#include <unistd.h>

#include "driver/orvane.h"

// Builds for tests may shorten the time-out and the pauses between attempts,
// and lower the largest file size and raise the free-space reserve.
#ifndef ORVANE_TIMEOUT_SECONDS
#define ORVANE_TIMEOUT_SECONDS kOrvaneTimeoutSeconds
#endif
#ifndef ORVANE_FIRST_WAIT_MS
#define ORVANE_FIRST_WAIT_MS kOrvaneFirstWaitMs
#endif
#ifndef ORVANE_MAX_SIZE
#define ORVANE_MAX_SIZE kOrvaneMaxSize
#endif
#ifndef ORVANE_SPACE_RESERVE
#define ORVANE_SPACE_RESERVE kOrvaneSpaceReserve
#endif

int main()
{
    char url[kOrvaneUrlMax + 1];
    orvane_build_url(url, ORVANE_DOWNLOAD_HOST);
    fetchTimeout = ORVANE_TIMEOUT_SECONDS;
    OrvaneIo io{STDIN_FILENO, stdout, AT_FDCWD, isatty(STDOUT_FILENO) != 0, fetchGet,
                ORVANE_FIRST_WAIT_MS, ORVANE_MAX_SIZE, ORVANE_SPACE_RESERVE};
    return orvane_run(url, io);
}

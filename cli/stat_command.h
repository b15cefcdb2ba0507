// SPDX-License-Identifier: MIT
// orvfetch stat: the size and modification time of URLs.
#pragma once

#include <cstdint>
#include <string>

#include "cli/options.h"

namespace orvfetch::cli {

// Runs the stat command: for each URL in turn, "SIZE MTIME URL" on standard
// output (or a JSON object with --json); a failure is "URL: reason" on
// standard error and the next URL is done all the same.  Returns 0,
// kExitFailure when any failed, or kExitSignalBase + the signal after
// SIGINT or SIGTERM.
int run_stat(const Options &options);

// A time in seconds since the epoch as ISO 8601 UTC, "2026-12-17T15:07:17Z".
std::string format_utc(int64_t seconds);

} // namespace orvfetch::cli

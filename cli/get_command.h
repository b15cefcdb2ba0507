// SPDX-License-Identifier: MIT
// orvfetch get: downloads URLs, several at once.
#pragma once

#include "cli/options.h"

namespace orvfetch::cli {

// Runs the get command: gathers the URLs (command line, -i files, -r
// listings), checks their targets, and downloads up to options.jobs of them
// at once on worker threads, with progress and per-file lines on standard
// error and, with --json, one object per URL on standard output.  Returns
// the exit status: 0 when every URL was downloaded or found unchanged,
// kExitFailure when any failed, kExitUsage for -o with other than one URL,
// kExitSignalBase + the signal after SIGINT or SIGTERM (no download starts
// after it; running ones stop, keeping their partial files).
int run_get(const Options &options);

} // namespace orvfetch::cli

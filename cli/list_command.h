// SPDX-License-Identifier: MIT
// orvfetch list: the entries of a directory listing.
#pragma once

#include "cli/options.h"

namespace orvfetch::cli {

// Runs the list command: the URL of each entry of the listing (the links of
// an HTTP page, the names in a local directory) that matches the pattern,
// one a line on standard output (or a JSON object with --json).  A listing
// that fails prints the entries found before the failure, then "URL: reason"
// on standard error.  Returns 0, kExitFailure, or kExitSignalBase + the
// signal after SIGINT or SIGTERM.
int run_list(const Options &options);

} // namespace orvfetch::cli

// SPDX-License-Identifier: MIT
// The loop of the commands that take their URLs one after another (stat,
// list): stop at SIGINT or SIGTERM, go on past a failed URL, and end with
// the exit status those commands share.
#pragma once

#include <functional>
#include <string>

#include "cli/options.h"

namespace orvfetch::cli {

// Does one URL: flags are options.library_flags().  Returns false when the
// URL failed; it has reported the failure itself.
using UrlStep = std::function<bool(const std::string &url, const std::string &flags)>;

// Installs the stop handler (catch_stop_signals), then runs step for each of
// options.urls in order, starting none after a stop signal has come.
// Returns kExitSignalBase + the signal after SIGINT or SIGTERM, else
// kExitFailure when any step failed, else 0.
int run_each_url(const Options &options, const UrlStep &step);

} // namespace orvfetch::cli

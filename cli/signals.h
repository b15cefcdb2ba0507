// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM end the program's work cleanly instead of killing it.
#pragma once

#include <atomic>

namespace orvfetch::cli {

// The number of the SIGINT or SIGTERM caught, 0 until one comes: what the
// download job reads (JobPlan::stop).  A lock-free atomic may be stored from
// a signal handler and read from any thread.
extern std::atomic<int> g_signal;

// The signal caught so far (0: none), safe to ask from any thread.
int stop_signal();

// Re-arms the library (fetchInterruptClear) and installs the handler for
// SIGINT and SIGTERM, which records the signal and calls fetchInterrupt():
// every blocking wait of the library, in every thread, ends at once.  Call
// it once, before any thread starts.
void catch_stop_signals();

} // namespace orvfetch::cli

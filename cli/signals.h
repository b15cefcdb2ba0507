// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM end the program's work cleanly instead of killing it.
#pragma once

#include <csignal>

namespace orvfetch::cli {

// The number of the SIGINT or SIGTERM caught, 0 until one comes.  Read by
// every download (JobSpec::stop) and by the loops that start work.
extern volatile sig_atomic_t g_signal;

// Re-arms the library (fetchInterruptClear) and installs the handler for
// SIGINT and SIGTERM, which sets g_signal and calls fetchInterrupt(): every
// blocking wait of the library, in every thread, ends at once.  Call it
// once, before any thread starts.
void catch_stop_signals();

} // namespace orvfetch::cli

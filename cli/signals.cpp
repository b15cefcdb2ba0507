// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM end the program's work cleanly instead of killing it.
#include "cli/signals.h"

#include <fetch/fetch.h>

namespace orvfetch::cli {

volatile sig_atomic_t g_signal = 0;

namespace {

extern "C" void on_stop_signal(int sig)
{
    g_signal = sig;
    fetchInterrupt();
}

} // namespace

void catch_stop_signals()
{
    g_signal = 0;
    fetchInterruptClear();
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    // A second SIGINT kills at once: the way out of a wait the library
    // cannot cut short (name resolution).
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

} // namespace orvfetch::cli

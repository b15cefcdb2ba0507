// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM end the program's work cleanly instead of killing it.
#include "cli/signals.h"

#include <atomic>
#include <csignal>
#include <cerrno>

#include <fetch/fetch.h>

namespace orvfetch::cli {

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

namespace {

extern "C" void on_stop_signal(int sig)
{
    const int saved_errno = errno;
    g_signal.store(sig);
    fetchInterrupt();
    errno = saved_errno;
}

} // namespace

int stop_signal()
{
    return g_signal.load();
}

void catch_stop_signals()
{
    g_signal.store(0);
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

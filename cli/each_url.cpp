// SPDX-License-Identifier: MIT
#include "cli/each_url.h"

#include "cli/signals.h"

namespace orvfetch::cli {

int run_each_url(const Options &options, const UrlStep &step)
{
    catch_stop_signals();
    const std::string flags = options.library_flags();
    bool failed = false;
    for (const std::string &url : options.urls) {
        if (stop_signal() != 0)
            break;
        if (!step(url, flags))
            failed = true;
    }
    if (stop_signal() != 0)
        return kExitSignalBase + stop_signal();
    return failed ? kExitFailure : 0;
}

} // namespace orvfetch::cli

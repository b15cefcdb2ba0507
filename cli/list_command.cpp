// SPDX-License-Identifier: MIT
// orvfetch list: the entries of a directory listing.
#include "cli/list_command.h"

#include <cstdio>
#include <string>

#include "cli/each_url.h"
#include "cli/json_lines.h"
#include "cli/listing.h"
#include "cli/signals.h"

namespace orvfetch::cli {

int run_list(const Options &options)
{
    return run_each_url(options, [&options](const std::string &url, const std::string &flags) {
        Listing listing = read_listing(url, options.pattern, flags);
        for (const ListedEntry &entry : listing.entries) {
            if (options.json)
                print_json_line({{"url", entry.url}});
            else
                printf("%s\n", entry.url.c_str());
        }
        fflush(stdout);
        // A listing cut short by SIGINT or SIGTERM is the stop, not a failure.
        if (listing.error.empty() || stop_signal() != 0)
            return true;
        fprintf(stderr, "%s: %s\n", url.c_str(), listing.error.c_str());
        return false;
    });
}

} // namespace orvfetch::cli

// SPDX-License-Identifier: MIT
// orvfetch list: the entries of a directory listing.
#include "cli/list_command.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fetch/fetch.h>

#include "cli/each_url.h"
#include "cli/json_lines.h"
#include "cli/signals.h"

namespace orvfetch::cli {

int run_list(const Options &options)
{
    return run_each_url(options, [&options](const std::string &url, const std::string &flags) {
        FetchUrlList list;
        fetchUrlListInit(&list);
        int rc = fetchListStr(&list, url.c_str(), options.pattern ? options.pattern->c_str() : nullptr, flags.c_str());
        std::string reason;
        if (rc != 0)
            reason = fetchLastErrString[0] != '\0' ? fetchLastErrString : "Listing failed";
        for (size_t i = 0; i < list.count; i++) {
            char *entry = fetchUrlFormat(&list.entries[i]);
            if (entry == nullptr) {
                reason = "Out of memory";
                break;
            }
            if (options.json)
                print_json_line({{"url", entry}});
            else
                printf("%s\n", entry);
            free(entry);
        }
        fetchUrlListFree(&list);
        fflush(stdout);
        // A listing cut short by SIGINT or SIGTERM is the stop, not a failure.
        if (reason.empty() || stop_signal() != 0)
            return true;
        fprintf(stderr, "%s: %s\n", url.c_str(), reason.c_str());
        return false;
    });
}

} // namespace orvfetch::cli

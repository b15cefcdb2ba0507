// SPDX-License-Identifier: MIT
// orvfetch list: the entries of a directory listing.
#include "cli/list_command.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fetch/fetch.h>

#include "cli/json_lines.h"
#include "cli/signals.h"

namespace orvfetch::cli {

int run_list(const Options &options)
{
    catch_stop_signals();
    const std::string flags = options.library_flags();
    bool failed = false;
    for (const std::string &url : options.urls) {
        if (stop_signal() != 0)
            break;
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
        if (!reason.empty() && stop_signal() == 0) {
            failed = true;
            fprintf(stderr, "%s: %s\n", url.c_str(), reason.c_str());
        }
    }
    if (stop_signal() != 0)
        return kExitSignalBase + stop_signal();
    return failed ? kExitFailure : 0;
}

} // namespace orvfetch::cli

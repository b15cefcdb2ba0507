// SPDX-License-Identifier: MIT
// The URLs a get run downloads.
#include "cli/sources.h"

#include "cli/listing.h"
#include "cli/signals.h"

namespace orvfetch::cli {

// Each URL is moved into a Source with an empty error, so each one is a download; the caller's
// vector is left empty.
std::vector<Source> plain_sources(std::vector<std::string> &&urls)
{
    std::vector<Source> sources;
    sources.reserve(urls.size());
    for (std::string &url : urls)
        sources.push_back(Source{std::move(url), ""});
    urls.clear();
    return sources;
}

std::vector<Source> listed_sources(const std::vector<std::string> &listings, const std::optional<std::string> &pattern,
                                   const std::string &flags)
{
    std::vector<Source> sources;
    for (const std::string &listing : listings) {
        // The check comes before each listing is read, so a stop returns what was gathered and
        // reads no further listing.
        if (stop_signal() != 0)
            break;
        Listing found = read_listing(listing, pattern, flags);
        // Only non-directory entries are kept, one level deep, in the listing's order.
        for (ListedEntry &entry : found.entries)
            if (!entry.directory)
                sources.push_back(Source{std::move(entry.url), ""});
        // A failed listing keeps the entries read before the failure, followed by one Source for
        // the listing carrying its error.
        if (!found.error.empty())
            sources.push_back(Source{listing, std::move(found.error)});
    }
    return sources;
}

} // namespace orvfetch::cli

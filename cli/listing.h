// SPDX-License-Identifier: MIT
// One listing read into URL strings: what `list` prints and `get -r`
// downloads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvfetch::cli {

struct ListedEntry {
    std::string url;
    bool directory; // the URL ends in "/", or names a local directory
};

struct Listing {
    std::vector<ListedEntry> entries; // in the order listed
    std::string error;                // not empty: why the listing failed or stopped short
};

// The entries of the listing at url (fetchList with pattern, NULL when
// absent, and the library's flags); the entries found before a failure
// are kept.
Listing read_listing(const std::string &url, const std::optional<std::string> &pattern, const std::string &flags);

} // namespace orvfetch::cli

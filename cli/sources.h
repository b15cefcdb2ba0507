// SPDX-License-Identifier: MIT
// The URLs a get run downloads: those of the command line and its -i
// files, or with -r the entries of the listings they name.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvfetch::cli {

// A URL to download, or a listing that failed.
struct Source {
    std::string url;
    std::string error; // not empty: the listing at url failed for this reason
};

// The URLs as given, each a Source of its own.
std::vector<Source> plain_sources(const std::vector<std::string> &urls);

// The entries of each listing (fetchList with pattern and the library's
// flags), one level, in the order listed; entries whose URL ends in "/"
// (directories) are skipped.  A listing that fails gives a Source carrying
// its error after the entries found before the failure.  Stops early, with
// what it has, once a stop signal came.
std::vector<Source> listed_sources(const std::vector<std::string> &listings, const std::optional<std::string> &pattern,
                                   const std::string &flags);

} // namespace orvfetch::cli

// SPDX-License-Identifier: MIT
// One listing read into URL strings.
#include "cli/listing.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <fetch/fetch.h>

namespace orvfetch::cli {

namespace {

// A local listing names its subdirectories without the "/" an HTTP page
// gives them: they are found by looking.
bool is_local_directory(const FetchUrl &entry)
{
    if (strcmp(entry.scheme, "file") != 0)
        return false;
    char *path = fetchUrlDecodePath(&entry);
    if (path == nullptr)
        return false;
    struct stat st;
    bool directory = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
    free(path);
    return directory;
}

} // namespace

Listing read_listing(const std::string &url, const std::optional<std::string> &pattern, const std::string &flags)
{
    Listing listing;
    FetchUrlList list;
    fetchUrlListInit(&list);
    if (fetchListStr(&list, url.c_str(), pattern ? pattern->c_str() : nullptr, flags.c_str()) != 0)
        listing.error = fetchLastErrString[0] != '\0' ? fetchLastErrString : "Listing failed";
    for (size_t i = 0; i < list.count; i++) {
        char *text = fetchUrlFormat(&list.entries[i]);
        if (text == nullptr) {
            listing.error = "Out of memory";
            break;
        }
        std::string entry = text;
        free(text);
        const bool directory = (!entry.empty() && entry.back() == '/') || is_local_directory(list.entries[i]);
        listing.entries.push_back(ListedEntry{std::move(entry), directory});
    }
    fetchUrlListFree(&list);
    return listing;
}

} // namespace orvfetch::cli

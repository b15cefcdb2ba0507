// SPDX-License-Identifier: MIT
// The URLs a get run downloads.
#include "cli/sources.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <fetch/fetch.h>

#include "cli/signals.h"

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

std::vector<Source> plain_sources(const std::vector<std::string> &urls)
{
    std::vector<Source> sources;
    sources.reserve(urls.size());
    for (const std::string &url : urls)
        sources.push_back(Source{url, ""});
    return sources;
}

std::vector<Source> listed_sources(const std::vector<std::string> &listings, const std::optional<std::string> &pattern,
                                   const std::string &flags)
{
    std::vector<Source> sources;
    for (const std::string &listing : listings) {
        if (stop_signal() != 0)
            break;
        FetchUrlList list;
        fetchUrlListInit(&list);
        int rc = fetchListStr(&list, listing.c_str(), pattern ? pattern->c_str() : nullptr, flags.c_str());
        std::string error;
        if (rc != 0)
            error = fetchLastErrString[0] != '\0' ? fetchLastErrString : "Listing failed";
        for (size_t i = 0; i < list.count; i++) {
            char *text = fetchUrlFormat(&list.entries[i]);
            if (text == nullptr) {
                error = "Out of memory";
                break;
            }
            std::string url = text;
            free(text);
            if (!url.empty() && url.back() != '/' && !is_local_directory(list.entries[i]))
                sources.push_back(Source{url, ""});
        }
        fetchUrlListFree(&list);
        if (!error.empty())
            sources.push_back(Source{listing, error});
    }
    return sources;
}

} // namespace orvfetch::cli

// SPDX-License-Identifier: MIT
// The entry points: pick the scheme's operation from the scheme table.
#include <strings.h>

#include "fetch/error.h"
#include "fetch/url_internal.h"
#include "fetch/result.h"

namespace orvfetch {

namespace {

// One row per supported scheme: the name matched against a record's scheme, and the scheme's get,
// put, stat and list functions, each with the signature of the public entry point of that
// operation.
struct SchemeOps {
    const char *name;
    FetchStream *(*get)(FetchUrl *, FetchUrlInfo *, const char *);
    FetchStream *(*put)(FetchUrl *, const char *);
    int (*stat)(FetchUrl *, FetchUrlInfo *, const char *);
    int (*list)(FetchUrlList *, FetchUrl *, const char *, const char *);
};

// http and https share the same four functions. The dispatch calls a row's pointers without
// checking them, so any new row must fill all four.
constexpr SchemeOps kSchemes[] = {
    {"file", fetchGetFile, fetchPutFile, fetchStatFile, fetchListFile},
    {"http", fetchGetHTTP, fetchPutHTTP, fetchStatHTTP, fetchListHTTP},
    {"https", fetchGetHTTP, fetchPutHTTP, fetchStatHTTP, fetchListHTTP},
};

// Returns the row serving url's scheme (any case), or NULL after
// publishing "Invalid URL scheme".
const SchemeOps *find_scheme(const FetchUrl *url)
{
    // strcasecmp makes the match ignore case, so a record built by fetchUrlMake with "HTTPS" still
    // finds the https row. The rows have distinct names, so their order does not change the
    // result.
    for (const SchemeOps &row : kSchemes)
        if (strcasecmp(url->scheme, row.name) == 0)
            return &row;
    // The scheme number is looked up in url_errors and published as FETCH_E_URL "Invalid URL
    // scheme". Every entry point then returns its failure value without calling a scheme function.
    Status::from_table(url_errors, FETCH_URL_BAD_SCHEME).publish();
    return nullptr;
}

} // namespace

} // namespace orvfetch

using namespace orvfetch;

extern "C" {

FetchStream *fetchGet(FetchUrl *url, FetchUrlInfo *info, const char *flags) noexcept
{
    // The info record is reset before the scheme lookup, so an unknown scheme still leaves info at
    // size -1 and times 0.
    fetch_info_reset(info);
    const SchemeOps *ops = find_scheme(url);
    return ops != nullptr ? ops->get(url, info, flags) : nullptr;
}

FetchStream *fetchGetSimple(FetchUrl *url, const char *flags) noexcept
{
    // Passes a null info, so the get fills no size or times.
    return fetchGet(url, nullptr, flags);
}

FetchStream *fetchPut(FetchUrl *url, const char *flags) noexcept
{
    const SchemeOps *ops = find_scheme(url);
    return ops != nullptr ? ops->put(url, flags) : nullptr;
}

int fetchStat(FetchUrl *url, FetchUrlInfo *info, const char *flags) noexcept
{
    fetch_info_reset(info);
    const SchemeOps *ops = find_scheme(url);
    return ops != nullptr ? ops->stat(url, info, flags) : -1;
}

int fetchList(FetchUrlList *list, FetchUrl *url, const char *pattern, const char *flags) noexcept
{
    const SchemeOps *ops = find_scheme(url);
    return ops != nullptr ? ops->list(list, url, pattern, flags) : -1;
}

FetchStream *fetchGetStr(const char *url, FetchUrlInfo *info, const char *flags) noexcept
{
    // A string that does not parse returns here with the parser's error already published.
    // fetchGet is never reached, so info stays untouched.
    FetchUrl *u = fetchUrlParse(url);
    if (u == nullptr)
        return nullptr;
    FetchStream *s = fetchGet(u, info, flags);
    // The parsed record is freed as soon as the get returns, so the port, offset and length an
    // HTTP get writes back never reach the caller.
    fetchUrlFree(u);
    return s;
}

FetchStream *fetchGetStrSimple(const char *url, const char *flags) noexcept
{
    return fetchGetStr(url, nullptr, flags);
}

FetchStream *fetchPutStr(const char *url, const char *flags) noexcept
{
    FetchUrl *u = fetchUrlParse(url);
    if (u == nullptr)
        return nullptr;
    FetchStream *s = fetchPut(u, flags);
    fetchUrlFree(u);
    return s;
}

int fetchStatStr(const char *url, FetchUrlInfo *info, const char *flags) noexcept
{
    FetchUrl *u = fetchUrlParse(url);
    if (u == nullptr)
        return -1;
    int r = fetchStat(u, info, flags);
    fetchUrlFree(u);
    return r;
}

int fetchListStr(FetchUrlList *list, const char *url, const char *pattern, const char *flags) noexcept
{
    FetchUrl *u = fetchUrlParse(url);
    if (u == nullptr)
        return -1;
    // On failure the entries appended before it stay in list. Only the parsed record is freed
    // here.
    int r = fetchList(list, u, pattern, flags);
    fetchUrlFree(u);
    return r;
}

} // extern "C"

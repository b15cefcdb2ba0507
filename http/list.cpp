// The list operation of http and https URLs: the links of the HTML page at
// the URL, optionally remembered per URL for the life of the process.
#include "http/list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fetch/error.h"
#include "fetch/url_internal.h"

namespace {

// One remembered listing.  The links were filtered by pattern when they
// were collected, so the pattern is part of what a later listing must match.
struct HttpListCacheEntry {
    HttpListCacheEntry *next;
    FetchUrl *key;   // owned copy of the listed URL
    char *pattern;   // owned copy of the pattern, or NULL for none
    FetchUrlList links;
};

constexpr char kTooManyEntriesText[] = "Listing has too many entries";

// Listings made with "c", newest first.  Entries are never removed: the
// flag asks for a page to be fetched at most once per process.
HttpListCacheEntry *http_list_cache = nullptr;

bool same_pattern(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

// Restart offset, length and modification time do not change a listing.
bool same_listing(const HttpListCacheEntry *e, const FetchUrl *url, const char *pattern)
{
    const FetchUrl *k = e->key;
    return strcmp(k->scheme, url->scheme) == 0 && strcmp(k->user, url->user) == 0 &&
           strcmp(k->password, url->password) == 0 && strcmp(k->host, url->host) == 0 &&
           k->port == url->port && strcmp(k->document, url->document) == 0 &&
           same_pattern(e->pattern, pattern);
}

void free_cache_entry(HttpListCacheEntry *e)
{
    if (e == nullptr)
        return;
    fetchUrlListFree(&e->links);
    fetchUrlFree(e->key);
    free(e->pattern);
    free(e);
}

// Returns a new entry for url and pattern with no links, not yet in the
// cache, or NULL with the out-of-memory error set.
HttpListCacheEntry *new_cache_entry(const FetchUrl *url, const char *pattern)
{
    auto *e = static_cast<HttpListCacheEntry *>(calloc(1, sizeof(HttpListCacheEntry)));
    if (e == nullptr) {
        errno = ENOMEM;
        fetch_set_syserror();
        return nullptr;
    }
    fetchUrlListInit(&e->links);
    e->key = fetchUrlCopy(url);
    e->pattern = pattern != nullptr ? strdup(pattern) : nullptr;
    if (e->key == nullptr || (pattern != nullptr && e->pattern == nullptr)) {
        free_cache_entry(e);
        errno = ENOMEM;
        fetch_set_syserror();
        return nullptr;
    }
    return e;
}

} // namespace

extern "C" {

int http_list_scan_stream(HttpLinkScanner *scanner, FetchStream *page)
{
    FetchUrlList *target = scanner->target;
    const size_t first_new = target->count;
    // Unconsumed bytes (the start of an href value whose closing quote has
    // not arrived) always sit at the front of the window.
    char window[HTTP_LIST_WINDOW_SIZE];
    size_t pending = 0;
    bool skipping = false; // inside an href value too long for the window
    for (;;) {
        ssize_t got = fetchStreamRead(page, window + pending, sizeof window - pending);
        if (got <= 0)
            return got < 0 ? -1 : 0;
        pending += static_cast<size_t>(got);

        char *next = window;
        if (skipping) {
            auto *quote = static_cast<char *>(memchr(window, '"', pending));
            if (quote == nullptr) {
                pending = 0;
                continue;
            }
            skipping = false;
            scanner->state = SCAN_A_ATTRIBUTES;
            pending -= static_cast<size_t>(quote + 1 - window);
            next = quote + 1;
        }
        while (pending > 0) {
            ssize_t used = http_scan_links(scanner, next, pending);
            if (used < 0)
                return -1;
            if (used == 0)
                break;
            next += used;
            pending -= static_cast<size_t>(used);
        }
        if (target->count - first_new > HTTP_LIST_MAX_ENTRIES) {
            // A page with more links than any directory has: refuse it whole
            // rather than hand out an arbitrary part of it.
            for (size_t i = first_new; i < target->count; i++)
                free(target->entries[i].document);
            target->count = first_new;
            fetch_set_error_text(FETCH_E_PROTO, kTooManyEntriesText);
            return -1;
        }
        if (next == window && pending == sizeof window) {
            // One href value fills the window: that link is skipped, the
            // ones after it are still listed.
            skipping = true;
            pending = 0;
            continue;
        }
        memmove(window, next, pending);
    }
}

int fetchListHTTP(FetchUrlList *list, FetchUrl *url, const char *pattern, const char *flags)
{
    HttpListCacheEntry *entry = nullptr;
    if (fetch_has_flag(flags, 'c')) {
        for (const HttpListCacheEntry *e = http_list_cache; e != nullptr; e = e->next)
            if (same_listing(e, url, pattern))
                return fetchUrlListAppend(list, &e->links);
        entry = new_cache_entry(url, pattern);
        if (entry == nullptr)
            return -1;
    }

    FetchStream *page = fetchGetHTTPSimple(url, flags);
    if (page == nullptr) {
        free_cache_entry(entry);
        return -1;
    }
    HttpLinkScanner scanner{entry != nullptr ? &entry->links : list, url, SCAN_TEXT, pattern};
    int result = http_list_scan_stream(&scanner, page);
    fetchStreamClose(page);

    if (entry != nullptr) {
        // Only a complete listing is remembered; the caller gets what was
        // found either way.
        bool keep = result == 0;
        if (keep) {
            entry->next = http_list_cache;
            http_list_cache = entry;
        }
        if (fetchUrlListAppend(list, &entry->links) < 0)
            result = -1;
        if (!keep)
            free_cache_entry(entry);
    }
    return result;
}
}

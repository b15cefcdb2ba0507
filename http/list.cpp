// SPDX-License-Identifier: MIT
// The list operation of http and https URLs: the links of the HTML page at
// the URL, optionally remembered per URL for the life of the process.
#include "http/list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fetch/error.h"
#include "fetch/list.h"
#include "fetch/result.h"
#include "fetch/url_internal.h"
#include "http/body.h"
#include "http/request.h"

namespace orvfetch {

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
// flag asks for a page to be fetched at most once per process.  Threads
// share them; http_list_cache_lock guards the chain and is held only to
// search it (copying the links found) or to add an entry, never while a page
// is fetched.  Two threads that miss the same page at once both fetch it,
// and the first to finish keeps its listing.
HttpListCacheEntry *http_list_cache = nullptr;
std::mutex http_list_cache_lock;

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

// Returns the remembered listing of url and pattern, or NULL.  Called with
// http_list_cache_lock held.
const HttpListCacheEntry *find_listing(const FetchUrl *url, const char *pattern)
{
    for (const HttpListCacheEntry *e = http_list_cache; e != nullptr; e = e->next)
        if (same_listing(e, url, pattern))
            return e;
    return nullptr;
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
// cache, or the out-of-memory failure.
Result<HttpListCacheEntry *> new_cache_entry(const FetchUrl *url, const char *pattern)
{
    auto *e = static_cast<HttpListCacheEntry *>(calloc(1, sizeof(HttpListCacheEntry)));
    if (e == nullptr)
        return Status::from_errno(ENOMEM);
    fetchUrlListInit(&e->links);
    e->key = url_copy(url).take().release();
    e->pattern = pattern != nullptr ? strdup(pattern) : nullptr;
    if (e->key == nullptr || (pattern != nullptr && e->pattern == nullptr)) {
        free_cache_entry(e);
        return Status::from_errno(ENOMEM);
    }
    return e;
}

// Lists url's page into list, remembering the listing with "c".
Status list_page(FetchUrlList *list, FetchUrl *url, const char *pattern, const char *flags)
{
    HttpListCacheEntry *entry = nullptr;
    if (fetch_has_flag(flags, 'c')) {
        {
            std::lock_guard<std::mutex> lock(http_list_cache_lock);
            if (const HttpListCacheEntry *e = find_listing(url, pattern))
                return url_list_append(list, &e->links);
        }
        Result<HttpListCacheEntry *> made = new_cache_entry(url, pattern);
        if (!made.ok())
            return made.status();
        entry = made.value();
    }

    Result<FetchStreamPtr> page = http_get(url, nullptr, flags);
    if (!page.ok()) {
        free_cache_entry(entry);
        return page.status();
    }
    HttpBodyReader *reader = http_body_reader(page.value().get());
    HttpLinkScanner scanner{entry != nullptr ? &entry->links : list, url, SCAN_TEXT, pattern};
    Status result = http_list_scan(&scanner, [reader](char *buf, size_t len) {
        return http_body_take(reader, buf, len);
    });
    page.value().reset();

    if (entry != nullptr) {
        // Only a complete listing is remembered, and only when no other
        // thread remembered the same one meanwhile; the caller gets what was
        // found either way.
        bool keep = result.ok();
        if (keep) {
            std::lock_guard<std::mutex> lock(http_list_cache_lock);
            keep = find_listing(entry->key, entry->pattern) == nullptr;
            if (keep) {
                entry->next = http_list_cache;
                http_list_cache = entry;
            }
        }
        if (Status appended = url_list_append(list, &entry->links); !appended.ok() && result.ok())
            result = appended;
        if (!keep)
            free_cache_entry(entry);
    }
    return result;
}

} // namespace

Status http_list_scan(HttpLinkScanner *scanner, const HttpPageRead &read)
{
    FetchUrlList *target = scanner->target;
    const size_t first_new = target->count;
    // Unconsumed bytes (the start of an href value whose closing quote has
    // not arrived) always sit at the front of the window.
    char window[HTTP_LIST_WINDOW_SIZE];
    size_t pending = 0;
    bool skipping = false; // inside an href value too long for the window
    for (;;) {
        Result<size_t> got = read(window + pending, sizeof window - pending);
        if (!got.ok())
            return got.status();
        if (got.value() == 0)
            return {};
        pending += got.value();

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
            Result<size_t> used = http_scan_links(scanner, next, pending);
            if (!used.ok())
                return used.status();
            if (used.value() == 0)
                break;
            next += used.value();
            pending -= used.value();
        }
        if (target->count - first_new > HTTP_LIST_MAX_ENTRIES) {
            // A page with more links than any directory has: refuse it whole
            // rather than hand out an arbitrary part of it.
            for (size_t i = first_new; i < target->count; i++)
                free(target->entries[i].document);
            target->count = first_new;
            return Status::failure(FETCH_E_PROTO, kTooManyEntriesText);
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

} // namespace orvfetch

using namespace orvfetch;

extern "C" {

int fetchListHTTP(FetchUrlList *list, FetchUrl *url, const char *pattern, const char *flags) noexcept
{
    return guard(-1, [&] { return publish(list_page(list, url, pattern, flags)); });
}

} // extern "C"

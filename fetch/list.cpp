// SPDX-License-Identifier: MIT
// URL lists: a growable array of URL records.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fetch/error.h"
#include "fetch/list.h"
#include "fetch/result.h"
#include "fetch/url_internal.h"

namespace orvfetch {

namespace {

// True when name, percent-decoded first if pre_quoted, can name a child of
// a directory: not empty, not "." or "..", no "/".  An empty name (a page's
// link to itself) would list the directory as its own entry.
bool names_a_child(const char *name, int pre_quoted)
{
    // Counts characters after percent-decoding, so "%2e%2e" with pre_quoted gives length 2 and
    // dots 2, and is rejected like "..".
    size_t dots = 0, length = 0;
    for (const char *p = name; *p != '\0'; p++, length++) {
        char c = *p;
        // When a decoded byte comes back, its two hex characters are skipped, so one escape counts
        // as one character.
        if (int byte = pre_quoted ? fetch_unquote_byte(p) : -1; byte >= 0) {
            c = static_cast<char>(byte);
            p += 2;
        }
        if (c == '/')
            return false;
        if (c == '.')
            dots++;
    }
    // Only "." and ".." are rejected as dot names; "..." (dots 3, length 3) and "a." pass.
    return length > 0 && !(dots == length && length <= 2);
}

} // namespace

Status fetch_list_add_entry(FetchUrlList *list, const FetchUrl *base, const char *name, int pre_quoted)
{
    // A skipped name still returns success and leaves the list untouched.
    if (!names_a_child(name, pre_quoted))
        return {};

    // A directory URL usually ends in "/" already; adding another would name
    // a different resource on servers that do not merge slashes.
    size_t base_len = strlen(base->document);
    if (base_len > 0 && base->document[base_len - 1] == '/')
        base_len--;

    // A "%" is left as is when the name is pre_quoted, so its existing escapes pass through
    // unchanged.
    auto quoted = [pre_quoted](unsigned char c) {
        return !fetch_url_safe_char(c) || (c == '%' && !pre_quoted);
    };
    size_t name_len = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        name_len += quoted(*p) ? 3 : 1;

    // Room for base, "/", the quoted name and the NUL. It is allocated before the list grows, so a
    // failure here leaves the list unchanged.
    char *doc = static_cast<char *>(malloc(base_len + 1 + name_len + 1));
    if (doc == nullptr)
        return Status::from_errno(ENOMEM);

    // Keeps at least one free slot before the write; capacity goes 0, 1, 3, 7, so growth is
    // amortized.
    if (list->count + 1 >= list->capacity) {
        size_t cap = 2 * list->capacity + 1;
        FetchUrl *grown = static_cast<FetchUrl *>(realloc(list->entries, cap * sizeof *grown));
        if (grown == nullptr) {
            free(doc);
            return Status::from_errno(ENOMEM);
        }
        list->entries = grown;
        list->capacity = cap;
    }

    char *p = doc;
    memcpy(p, base->document, base_len);
    p += base_len;
    *p++ = '/';
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(name); *s; s++) {
        if (quoted(*s)) {
            p = fetch_quote_byte(p, *s);
        } else {
            *p++ = static_cast<char>(*s);
        }
    }
    *p = '\0';

    FetchUrl *e = &list->entries[list->count];
    *e = *base;
    e->document = doc;
    e->offset = 0;
    e->length = 0;
    e->last_modified = -1;
    list->count++;
    return {};
}

Status url_list_append(FetchUrlList *dst, const FetchUrlList *src)
{
    size_t needed = dst->count + src->count;
    // Grows to exactly the needed size, with no spare room.
    if (dst->capacity < needed) {
        FetchUrl *grown = static_cast<FetchUrl *>(realloc(dst->entries, needed * sizeof *grown));
        if (grown == nullptr)
            return Status::from_errno(ENOMEM);
        dst->entries = grown;
        dst->capacity = needed;
    }
    for (size_t i = 0; i < src->count; i++) {
        FetchUrl *e = &dst->entries[dst->count + i];
        *e = src->entries[i];
        // Each copy owns its own document, so freeing either list never frees the other's text.
        e->document = strdup(src->entries[i].document);
        if (e->document == nullptr) {
            // Undoes the copies made so far; dst keeps its old count, though its capacity may
            // already have grown.
            for (size_t j = 0; j < i; j++)
                free(dst->entries[dst->count + j].document);
            return Status::from_errno(ENOMEM);
        }
    }
    dst->count = needed;
    return {};
}

} // namespace orvfetch

using namespace orvfetch;

extern "C" {

void fetchUrlListInit(FetchUrlList *list) noexcept
{
    list->count = 0;
    list->capacity = 0;
    list->entries = nullptr;
}

int fetchUrlListAppend(FetchUrlList *dst, const FetchUrlList *src) noexcept
{
    // guard turns a thrown exception into -1 with FETCH_E_MEMORY published; otherwise publish maps
    // the Status to 0 or -1.
    return guard(-1, [&] { return publish(url_list_append(dst, src)); });
}

void fetchUrlListFree(FetchUrlList *list) noexcept
{
    for (size_t i = 0; i < list->count; i++)
        free(list->entries[i].document);
    free(list->entries);
    // Resetting the list makes it reusable, and a second free does nothing.
    fetchUrlListInit(list);
}

} // extern "C"

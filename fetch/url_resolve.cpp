// SPDX-License-Identifier: MIT
// Resolving a URL reference against the URL it was found at: the target
// of a redirect whose Location is relative.
#include "fetch/url_resolve.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "fetch/ascii.h"
#include "fetch/url_internal.h"

namespace orvfetch {

namespace {

struct FreeText {
    void operator()(char *p) const { free(p); }
};
// A malloc'd text.
using TextPtr = std::unique_ptr<char, FreeText>;

bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True when ref begins with a scheme and its colon: a letter, then letters,
// digits, "+", "-" or ".".  A colon after a "/", "?" or "#" belongs to the
// path, query or fragment instead.
bool has_scheme(std::string_view ref)
{
    if (ref.empty() || !is_alpha(static_cast<unsigned char>(ref[0])))
        return false;
    for (char ch : ref.substr(1)) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == ':')
            return true;
        if (!is_alpha(c) && !ascii::is_digit(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

// Removes the "." and ".." segments of the path in[0..n) into out, which
// has room for n bytes, the way RFC 3986 section 5.2.4 does it: a ".."
// takes away the segment before it and never climbs above the root.  in is
// used as scratch space.  Returns the length written.
size_t remove_dot_segments(char *in, size_t n, char *out)
{
    size_t i = 0, o = 0;
    auto starts = [&](const char *s) {
        size_t k = strlen(s);
        return n - i >= k && memcmp(in + i, s, k) == 0;
    };
    auto is_rest = [&](const char *s) { return n - i == strlen(s) && starts(s); };
    auto drop_last_segment = [&] {
        while (o > 0 && out[o - 1] != '/')
            o--;
        if (o > 0)
            o--;
    };
    while (i < n) {
        if (starts("../")) {
            i += 3;
        } else if (starts("./") || starts("/./")) {
            i += 2;
        } else if (is_rest("/.")) {
            // "/." at the end stands for "/".
            i += 1;
            in[i] = '/';
        } else if (starts("/../")) {
            i += 3;
            drop_last_segment();
        } else if (is_rest("/..")) {
            i += 2;
            in[i] = '/';
            drop_last_segment();
        } else if (is_rest(".") || is_rest("..")) {
            i = n;
        } else {
            // The next segment, with the "/" before it, goes over as it is.
            size_t start = i++;
            while (i < n && in[i] != '/')
                i++;
            memcpy(out + o, in + start, i - start);
            o += i - start;
        }
    }
    return o;
}

// Returns a new text: path (without its dot segments when clean_dots)
// with a leading "/", which a request's document needs, followed by query;
// the bytes a document may not hold unquoted are quoted.  NULL when out of
// memory.
char *make_document(std::string_view path, std::string_view query, bool clean_dots)
{
    TextPtr scratch(static_cast<char *>(malloc(path.size() + 1)));
    TextPtr clean(static_cast<char *>(malloc(path.size() + 2)));
    if (scratch == nullptr || clean == nullptr)
        return nullptr;
    char *out = clean.get();
    size_t len = path.size();
    if (clean_dots) {
        memcpy(scratch.get(), path.data(), len);
        len = remove_dot_segments(scratch.get(), len, out + 1);
    } else {
        memcpy(out + 1, path.data(), len);
    }
    if (len == 0 || out[1] != '/') {
        out[0] = '/';
        len++;
    } else {
        out++;
    }
    std::string_view parts[] = {std::string_view(out, len), query};
    size_t size = 1;
    for (std::string_view part : parts)
        for (char c : part)
            size += fetch_url_safe_char(c) ? 1 : 3;
    char *doc = static_cast<char *>(malloc(size));
    if (doc == nullptr)
        return nullptr;
    char *p = doc;
    for (std::string_view part : parts) {
        for (char c : part) {
            if (fetch_url_safe_char(c))
                *p++ = c;
            else
                p = fetch_quote_byte(p, static_cast<unsigned char>(c));
        }
    }
    *p = '\0';
    return doc;
}

// A reference that names its own server: parsed whole, its scheme taken
// from base when it has none, then its path cleared of dot segments.
Result<FetchUrlPtr> resolve_absolute(const FetchUrl *base, std::string_view ref, bool scheme)
{
    std::string_view prefix = scheme ? "" : base->scheme;
    size_t size = prefix.size() + (scheme ? 0 : 1) + ref.size() + 1;
    TextPtr text(static_cast<char *>(malloc(size)));
    if (text == nullptr)
        return Status::from_errno(ENOMEM);
    char *p = text.get();
    memcpy(p, prefix.data(), prefix.size());
    p += prefix.size();
    if (!scheme)
        *p++ = ':';
    memcpy(p, ref.data(), ref.size());
    p[ref.size()] = '\0';
    Result<FetchUrlPtr> parsed = url_parse(text.get());
    if (!parsed.ok())
        return parsed;
    FetchUrlPtr t = parsed.take();
    std::string_view doc(t->document);
    size_t query = doc.find('?');
    if (query == std::string_view::npos)
        query = doc.size();
    char *cleaned = make_document(doc.substr(0, query), doc.substr(query), true);
    if (cleaned == nullptr)
        return Status::from_errno(ENOMEM);
    free(t->document);
    t->document = cleaned;
    return t;
}

} // namespace

Result<FetchUrlPtr> url_resolve(const FetchUrl *base, const char *reference)
{
    std::string_view ref(reference);
    ref = ref.substr(0, ref.find('#'));
    bool scheme = has_scheme(ref);
    if (scheme || ref.starts_with("//"))
        return resolve_absolute(base, ref, scheme);

    // The same server: base's path (its query and fragment apart) meets the
    // reference's path and query.
    std::string_view base_doc(base->document != nullptr ? base->document : "");
    base_doc = base_doc.substr(0, base_doc.find('#'));
    size_t base_mark = base_doc.find('?');
    std::string_view base_path = base_doc.substr(0, base_mark);
    std::string_view base_query = base_mark == std::string_view::npos ? std::string_view() : base_doc.substr(base_mark);
    size_t ref_mark = ref.find('?');
    std::string_view ref_path = ref.substr(0, ref_mark);
    std::string_view ref_query = ref_mark == std::string_view::npos ? std::string_view() : ref.substr(ref_mark);

    TextPtr document;
    if (ref_path.empty()) {
        // Base's own path as it stands, with the reference's query if it
        // has one.
        std::string_view query = ref_mark == std::string_view::npos ? base_query : ref_query;
        document.reset(make_document(base_path, query, false));
    } else if (ref_path.front() == '/') {
        document.reset(make_document(ref_path, ref_query, true));
    } else {
        // A relative path replaces the last segment of base's path.
        size_t slash = base_path.rfind('/');
        std::string_view dir = base_path.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
        size_t len = dir.size() + ref_path.size();
        TextPtr merged(static_cast<char *>(malloc(len + 1)));
        if (merged == nullptr)
            return Status::from_errno(ENOMEM);
        memcpy(merged.get(), dir.data(), dir.size());
        memcpy(merged.get() + dir.size(), ref_path.data(), ref_path.size());
        document.reset(make_document(std::string_view(merged.get(), len), ref_query, true));
    }
    if (document == nullptr)
        return Status::from_errno(ENOMEM);
    return url_make(base->scheme, base->host, base->port, document.get(), base->user, base->password);
}

} // namespace orvfetch

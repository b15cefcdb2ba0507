// SPDX-License-Identifier: MIT
// URL records: make, parse, copy, free, decode and format.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fetch/ascii.h"
#include "fetch/error.h"
#include "fetch/handles.h"
#include "fetch/result.h"
#include "fetch/host.h"
#include "fetch/url_internal.h"

namespace orvfetch {

namespace {

// Copies src into a fixed field of size cap, cutting what does not fit.
void copy_field(char *dst, size_t cap, std::string_view src)
{
    size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Returns a new quoted copy of doc, with a "/" before it when slash_first:
// unsafe bytes, and "%" when quote_percent, become "%xx".  NULL when out of
// memory (errno set).
char *quote_document(std::string_view doc, bool quote_percent, bool slash_first)
{
    auto quoted = [&](unsigned char c) {
        return !fetch_url_safe_char(c) || (quote_percent && c == '%');
    };
    size_t size = slash_first ? 2 : 1;
    for (unsigned char c : doc)
        size += quoted(c) ? 3 : 1;
    char *out = static_cast<char *>(malloc(size));
    if (out == nullptr)
        return nullptr;
    char *p = out;
    if (slash_first)
        *p++ = '/';
    for (unsigned char c : doc) {
        if (quoted(c)) {
            p = fetch_quote_byte(p, c);
        } else {
            *p++ = static_cast<char>(c);
        }
    }
    *p = '\0';
    return out;
}

// Largest port number; 0 stands for the scheme's default.
constexpr long kMaxPort = 65535;

// Reads a port: decimal digits only, at most kMaxPort; empty is 0.  Returns
// 0 and stores it, or the URL error number.
int parse_port(std::string_view text, int *port)
{
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return FETCH_URL_BAD_PORT;
        value = value * 10 + (c - '0');
        if (value > kMaxPort)
            return FETCH_URL_BAD_PORT;
    }
    *port = static_cast<int>(value);
    return 0;
}

// Stores host into u: an IPv6 literal (given without its brackets) as
// written, a host whose labels are all numbers as the dotted quad the
// resolver would read it as, anything else as written.  A host the record
// cannot hold whole, or holding a byte no host holds, is refused rather
// than cut or passed on: either would let the record name another host than
// the text did.  Returns 0 or the URL error number.
int store_host(FetchUrl *u, std::string_view host, bool bracketed)
{
    // Brackets hold an IPv6 literal and nothing else, a colon stands only
    // inside them.  A zone identifier ("%25eth0") names an interface of this
    // machine; a URL from elsewhere has no business choosing one, and the
    // host check refuses its "%".
    bool colon = host.find(':') != std::string_view::npos;
    if (bracketed != colon || !fetch_host_valid(host))
        return FETCH_URL_MALFORMED;
    char quad[FETCH_IPV4_TEXT_SIZE];
    switch (bracketed ? FETCH_HOST_NAME : fetch_host_numeric_ipv4(host, quad)) {
    case FETCH_HOST_NUMERIC:
        copy_field(u->host, sizeof u->host, quad);
        return 0;
    case FETCH_HOST_BAD_NUMBER:
        return FETCH_URL_MALFORMED;
    case FETCH_HOST_NAME:
        break;
    }
    copy_field(u->host, sizeof u->host, host);
    return 0;
}

// Splits the authority at the front of *s, which ends at the first "/",
// "?" or "#", into user, password, host and port, and leaves *s at what
// follows it.  The user information ends at the last "@" of the authority,
// the user name at its first ":".  Returns 0 or the URL error number.
int parse_authority(FetchUrl *u, std::string_view *s)
{
    size_t end = s->find_first_of("/?#");
    std::string_view authority = s->substr(0, end);
    s->remove_prefix(authority.size());

    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view cred = authority.substr(0, at);
        size_t colon = cred.find(':');
        copy_field(u->user, sizeof u->user, cred.substr(0, colon));
        if (colon != std::string_view::npos)
            copy_field(u->password, sizeof u->password, cred.substr(colon + 1));
        authority.remove_prefix(at + 1);
    }

    std::string_view host = authority;
    std::string_view port;
    bool bracketed = authority.starts_with("[");
    if (bracketed) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return FETCH_URL_MALFORMED;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return FETCH_URL_MALFORMED;
        port = rest.substr(rest.empty() ? 0 : 1);
    } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (int error = parse_port(port, &u->port))
        return error;
    return store_host(u, host, bracketed);
}

} // namespace

int fetch_url_safe_char(int byte)
{
    unsigned char c = static_cast<unsigned char>(byte);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return 1;
    return c != '\0' && strchr("!$%&'()*+,-./:;=?@_", c) != nullptr;
}

void fetch_info_reset(FetchUrlInfo *info)
{
    if (info != nullptr) {
        info->size = -1;
        info->mtime = 0;
        info->atime = 0;
    }
}

int fetch_hex_value(int byte) { return ascii::hex_value(static_cast<unsigned char>(byte)); }

int fetch_unquote_byte(const char *text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    if (p[0] != '%' || !ascii::is_hex(p[1]) || !ascii::is_hex(p[2]))
        return -1;
    return ascii::hex_value(p[1]) * 16 + ascii::hex_value(p[2]);
}

char *fetch_quote_byte(char *out, unsigned char byte)
{
    static const char digits[] = "0123456789abcdef";
    out[0] = '%';
    out[1] = digits[byte >> 4];
    out[2] = digits[byte & 15];
    return out + 3;
}

int fetch_has_flag(const char *flags, char letter)
{
    return flags != nullptr && letter != '\0' && strchr(flags, letter) != nullptr;
}

void fetch_url_redact(const char *url, char *out, size_t size)
{
    std::string_view s(url);
    size_t scheme_end = s.find("://");
    size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    size_t end = s.find_first_of("/?#", start);
    std::string_view authority = s.substr(start, end == std::string_view::npos ? s.npos : end - start);
    size_t at = authority.rfind('@');
    size_t colon = at == std::string_view::npos ? s.npos : authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        snprintf(out, size, "%s", url);
        return;
    }
    // Keep "scheme://user:", drop up to the "@".
    int keep = static_cast<int>(start + colon + 1);
    snprintf(out, size, "%.*s***%s", keep, url, url + start + at);
}

Result<FetchUrlPtr> url_make(const char *scheme, const char *host, int port, const char *document,
                             const char *user, const char *password)
{
    if (scheme == nullptr || (host == nullptr && document == nullptr))
        return Status::from_table(url_errors, FETCH_URL_MALFORMED);
    if (port < 0 || port > kMaxPort)
        return Status::from_table(url_errors, FETCH_URL_BAD_PORT);
    // An IPv6 literal may come with the brackets of its URL form; the record
    // holds the address alone, as the parser stores it.  A host the record
    // cannot hold whole, or one with a byte no host holds ("/", "@", ...),
    // is refused: cut or passed on, it would name another host.
    std::string_view h = host != nullptr ? host : "";
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    if (!fetch_host_valid(h))
        return Status::from_table(url_errors, FETCH_URL_MALFORMED);
    FetchUrlPtr u(static_cast<FetchUrl *>(calloc(1, sizeof(FetchUrl))));
    if (u == nullptr)
        return Status::from_errno(ENOMEM);
    u->document = strdup(document != nullptr ? document : "/");
    if (u->document == nullptr)
        return Status::from_errno(ENOMEM);
    copy_field(u->scheme, sizeof u->scheme, scheme);
    copy_field(u->host, sizeof u->host, h);
    copy_field(u->user, sizeof u->user, user != nullptr ? user : "");
    copy_field(u->password, sizeof u->password, password != nullptr ? password : "");
    u->port = port;
    return u;
}

Result<FetchUrlPtr> url_parse(const char *url)
{
    FetchUrlPtr u(static_cast<FetchUrl *>(calloc(1, sizeof(FetchUrl))));
    if (u == nullptr)
        return Status::from_errno(ENOMEM);
    std::string_view s(url);
    std::string_view doc;
    bool quote_percent = false;
    bool query_only = false; // "http://host?q": the path before the query is "/"

    if (s.starts_with("/")) {
        copy_field(u->scheme, sizeof u->scheme, "file");
        doc = s;
        quote_percent = true;
    } else if (s.starts_with("file:")) {
        copy_field(u->scheme, sizeof u->scheme, "file");
        if (!s.substr(5).starts_with("///"))
            return Status::from_table(url_errors, FETCH_URL_MALFORMED);
        doc = s.substr(7);
    } else if (s.starts_with("http:") || s.starts_with("https:")) {
        size_t colon = s.find(':');
        copy_field(u->scheme, sizeof u->scheme, s.substr(0, colon));
        s.remove_prefix(colon + 1);
        if (!s.starts_with("//"))
            return Status::from_table(url_errors, FETCH_URL_MALFORMED);
        s.remove_prefix(2);
        if (int error = parse_authority(u.get(), &s))
            return Status::from_table(url_errors, error);
        // The fragment belongs to the reader of the document, never to the
        // request: it is dropped here so that it cannot reach the wire.
        s = s.substr(0, s.find('#'));
        if (s.empty())
            doc = "/";
        else
            doc = s;
        query_only = doc.front() == '?';
    } else {
        return Status::from_table(url_errors, FETCH_URL_BAD_SCHEME);
    }

    u->document = quote_document(doc, quote_percent, query_only);
    if (u->document == nullptr)
        return Status::from_errno(ENOMEM);
    return u;
}

Result<FetchUrlPtr> url_copy(const FetchUrl *src)
{
    FetchUrlPtr u(static_cast<FetchUrl *>(malloc(sizeof(FetchUrl))));
    if (u == nullptr)
        return Status::from_errno(ENOMEM);
    char *doc = strdup(src->document);
    if (doc == nullptr) {
        free(u.release());
        return Status::from_errno(ENOMEM);
    }
    *u = *src;
    u->document = doc;
    return u;
}

} // namespace orvfetch

using namespace orvfetch;

extern "C" {

FetchUrl *fetchUrlMake(const char *scheme, const char *host, int port, const char *document,
                       const char *user, const char *password) noexcept
{
    return guard(nullptr, [&] { return publish(url_make(scheme, host, port, document, user, password)); });
}

FetchUrl *fetchUrlParse(const char *url) noexcept
{
    return guard(nullptr, [&] { return publish(url_parse(url)); });
}

FetchUrl *fetchUrlCopy(const FetchUrl *src) noexcept
{
    return guard(nullptr, [&] { return publish(url_copy(src)); });
}

void fetchUrlFree(FetchUrl *url) noexcept
{
    if (url == nullptr)
        return;
    free(url->document);
    free(url);
}

char *fetchUrlDecodePath(const FetchUrl *url) noexcept
{
    const char *s = url->document;
    char *out = static_cast<char *>(malloc(strlen(s) + 1));
    if (out == nullptr)
        return nullptr;
    char *p = out;
    while (*s != '\0' && *s != '#' && *s != '?') {
        if (int byte = fetch_unquote_byte(s); byte >= 0) {
            *p++ = static_cast<char>(byte);
            s += 3;
        } else {
            *p++ = *s++;
        }
    }
    *p = '\0';
    return out;
}

char *fetchUrlDecodeFilename(const FetchUrl *url) noexcept
{
    char *path = fetchUrlDecodePath(url);
    if (path == nullptr)
        return nullptr;
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return path;
    char *name = strdup(slash + 1);
    free(path);
    return name;
}

char *fetchUrlFormat(const FetchUrl *url) noexcept
{
    const char *sep = url->scheme[0] != '\0' ? "://" : "";
    const char *colon = url->password[0] != '\0' ? ":" : "";
    const char *at = (url->user[0] != '\0' || url->password[0] != '\0') ? "@" : "";
    char host[FETCH_HOST_PORT_SIZE];
    fetch_host_port(url->host, url->port, host, sizeof host);
    // Measure first: the document may be of any length.
    int len = snprintf(nullptr, 0, "%s%s%s%s%s%s%s%s", url->scheme, sep, url->user, colon, url->password, at,
                       host, url->document);
    if (len < 0)
        return nullptr;
    char *out = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (out == nullptr)
        return nullptr;
    snprintf(out, len + 1, "%s%s%s%s%s%s%s%s", url->scheme, sep, url->user, colon, url->password, at, host,
             url->document);
    return out;
}

} // extern "C"

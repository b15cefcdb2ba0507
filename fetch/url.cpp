// URL records: make, parse, copy, free, decode and format.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fetch/error.h"
#include "fetch/url_internal.h"

namespace {

// Copies src into a fixed field of size cap, cutting what does not fit.
void copy_field(char *dst, size_t cap, std::string_view src)
{
    size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

bool is_hex(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Returns a new quoted copy of doc: unsafe bytes, and "%" when quote_percent,
// become "%xx".  NULL when out of memory (errno set).
char *quote_document(std::string_view doc, bool quote_percent)
{
    auto quoted = [&](unsigned char c) {
        return !fetch_url_safe_char(c) || (quote_percent && c == '%');
    };
    size_t size = 1;
    for (unsigned char c : doc)
        size += quoted(c) ? 3 : 1;
    char *out = static_cast<char *>(malloc(size));
    if (out == nullptr)
        return nullptr;
    char *p = out;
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

// Fails a parse: sets URL error number, frees the record, returns NULL.
FetchUrl *parse_error(FetchUrl *u, int number)
{
    fetch_set_error(url_errors, number);
    free(u);
    return nullptr;
}

} // namespace

extern "C" {

int fetch_url_safe_char(int byte)
{
    unsigned char c = static_cast<unsigned char>(byte);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return 1;
    return c != '\0' && strchr("!$%&'()*+,-./:;=?@_", c) != nullptr;
}

int fetch_hex_value(int byte)
{
    unsigned char c = static_cast<unsigned char>(byte);
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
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

FetchUrl *fetchUrlMake(const char *scheme, const char *host, int port, const char *document,
                       const char *user, const char *password)
{
    if (scheme == nullptr || (host == nullptr && document == nullptr)) {
        fetch_set_error(url_errors, FETCH_URL_MALFORMED);
        return nullptr;
    }
    if (port < 0 || port > 65535) {
        fetch_set_error(url_errors, FETCH_URL_BAD_PORT);
        return nullptr;
    }
    FetchUrl *u = static_cast<FetchUrl *>(calloc(1, sizeof *u));
    if (u == nullptr) {
        fetch_set_syserror();
        return nullptr;
    }
    u->document = strdup(document != nullptr ? document : "/");
    if (u->document == nullptr) {
        fetch_set_syserror();
        free(u);
        return nullptr;
    }
    copy_field(u->scheme, sizeof u->scheme, scheme);
    copy_field(u->host, sizeof u->host, host != nullptr ? host : "");
    copy_field(u->user, sizeof u->user, user != nullptr ? user : "");
    copy_field(u->password, sizeof u->password, password != nullptr ? password : "");
    u->port = port;
    return u;
}

FetchUrl *fetchUrlParse(const char *url)
{
    FetchUrl *u = static_cast<FetchUrl *>(calloc(1, sizeof *u));
    if (u == nullptr) {
        fetch_set_syserror();
        return nullptr;
    }
    std::string_view s(url);
    std::string_view doc;
    bool quote_percent = false;

    if (s.starts_with("/")) {
        copy_field(u->scheme, sizeof u->scheme, "file");
        doc = s;
        quote_percent = true;
    } else if (s.starts_with("file:")) {
        copy_field(u->scheme, sizeof u->scheme, "file");
        if (!s.substr(5).starts_with("///"))
            return parse_error(u, FETCH_URL_MALFORMED);
        doc = s.substr(7);
    } else if (s.starts_with("http:") || s.starts_with("https:")) {
        size_t colon = s.find(':');
        copy_field(u->scheme, sizeof u->scheme, s.substr(0, colon));
        s.remove_prefix(colon + 1);
        if (!s.starts_with("//"))
            return parse_error(u, FETCH_URL_MALFORMED);
        s.remove_prefix(2);

        size_t sep = s.find_first_of("/@");
        if (sep != std::string_view::npos && s[sep] == '@') {
            std::string_view cred = s.substr(0, sep);
            size_t colon_at = cred.find(':');
            copy_field(u->user, sizeof u->user, cred.substr(0, colon_at));
            if (colon_at != std::string_view::npos)
                copy_field(u->password, sizeof u->password, cred.substr(colon_at + 1));
            s.remove_prefix(sep + 1);
        }

        size_t host_end = s.find_first_of("/:");
        copy_field(u->host, sizeof u->host, s.substr(0, host_end));
        s.remove_prefix(host_end == std::string_view::npos ? s.size() : host_end);

        if (s.starts_with(":")) {
            s.remove_prefix(1);
            long long port = 0;
            while (!s.empty() && s.front() != '/') {
                char c = s.front();
                if (c < '0' || c > '9')
                    return parse_error(u, FETCH_URL_BAD_PORT);
                port = port * 10 + (c - '0');
                // A port that does not fit the record's int is refused rather
                // than wrapped into some other number.
                if (port > INT_MAX)
                    return parse_error(u, FETCH_URL_BAD_PORT);
                s.remove_prefix(1);
            }
            u->port = static_cast<int>(port);
        }
        doc = s.empty() ? std::string_view("/") : s;
    } else {
        return parse_error(u, FETCH_URL_BAD_SCHEME);
    }

    u->document = quote_document(doc, quote_percent);
    if (u->document == nullptr) {
        fetch_set_syserror();
        free(u);
        return nullptr;
    }
    return u;
}

FetchUrl *fetchUrlCopy(const FetchUrl *src)
{
    FetchUrl *u = static_cast<FetchUrl *>(malloc(sizeof *u));
    if (u == nullptr) {
        fetch_set_syserror();
        return nullptr;
    }
    char *doc = strdup(src->document);
    if (doc == nullptr) {
        fetch_set_syserror();
        free(u);
        return nullptr;
    }
    *u = *src;
    u->document = doc;
    return u;
}

void fetchUrlFree(FetchUrl *url)
{
    if (url == nullptr)
        return;
    free(url->document);
    free(url);
}

char *fetchUrlDecodePath(const FetchUrl *url)
{
    const char *s = url->document;
    char *out = static_cast<char *>(malloc(strlen(s) + 1));
    if (out == nullptr)
        return nullptr;
    char *p = out;
    while (*s != '\0' && *s != '#' && *s != '?') {
        if (s[0] == '%' && is_hex(s[1]) && is_hex(s[2])) {
            *p++ = static_cast<char>(fetch_hex_value(s[1]) * 16 + fetch_hex_value(s[2]));
            s += 3;
        } else {
            *p++ = *s++;
        }
    }
    *p = '\0';
    return out;
}

char *fetchUrlDecodeFilename(const FetchUrl *url)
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

char *fetchUrlFormat(const FetchUrl *url)
{
    const char *sep = url->scheme[0] != '\0' ? "://" : "";
    const char *colon = url->password[0] != '\0' ? ":" : "";
    const char *at = (url->user[0] != '\0' || url->password[0] != '\0') ? "@" : "";
    // Measure first: a port of any size fits, however many digits it has.
    int len;
    if (url->port != 0)
        len = snprintf(nullptr, 0, "%s%s%s%s%s%s%s:%d%s", url->scheme, sep, url->user, colon,
                       url->password, at, url->host, url->port, url->document);
    else
        len = snprintf(nullptr, 0, "%s%s%s%s%s%s%s%s", url->scheme, sep, url->user, colon,
                       url->password, at, url->host, url->document);
    if (len < 0)
        return nullptr;
    char *out = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (out == nullptr)
        return nullptr;
    if (url->port != 0)
        snprintf(out, len + 1, "%s%s%s%s%s%s%s:%d%s", url->scheme, sep, url->user, colon,
                 url->password, at, url->host, url->port, url->document);
    else
        snprintf(out, len + 1, "%s%s%s%s%s%s%s%s", url->scheme, sep, url->user, colon,
                 url->password, at, url->host, url->document);
    return out;
}
}

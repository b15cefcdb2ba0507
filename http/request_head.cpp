// SPDX-License-Identifier: MIT
// Writing a request head: one buffer, sent in one piece, and the values it
// takes from the environment.
#include "http/request_head.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fetch/error.h"
#include "fetch/host.h"
#include "fetch/url_internal.h"
#include "net/io.h"

namespace orvfetch {

namespace {

// Each name takes three letters, so an index times 3 finds it and "%.3s" prints it: tm_wday 2
// starts at offset 6, "Tue".
constexpr char kWeekdays[] = "SunMonTueWedThuFriSat";
// Same layout as the weekdays: tm_mon 11 starts at offset 33, "Dec".
constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// Bytes that would end or split a request line.
bool is_line_breaking(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// Bytes that may not stand in a header value.
bool is_forbidden_in_value(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Reads name from the environment into *value (NULL when unset or empty).
// Returns success, or the failure naming the variable when the value may
// not be sent.
Status checked_env(const char *name, const char **value)
{
    const char *v = getenv(name);
    *value = v != nullptr && *v != '\0' ? v : nullptr;
    // An empty value counts as unset, so it is never checked or sent.
    if (*value == nullptr)
        return {};
    // The whole value is scanned, not only its start, because any control byte would split the
    // header line it goes into.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(v); *p != '\0'; p++)
        if (is_forbidden_in_value(*p))
            return Status::failuref(FETCH_E_PROTO, "%s holds a control character", name);
    return {};
}

} // namespace

HttpHeadBuffer::~HttpHeadBuffer()
{
    // The heap copy exists only after reserve grew the buffer; the inline array is never freed.
    if (text_ != inline_)
        free(text_);
}

bool HttpHeadBuffer::add(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf uses up ap, so a copy is kept for the second pass after growing.
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(text_ + len_, cap_ - len_, fmt, ap);
    va_end(ap);
    bool ok = n >= 0;
    // A count equal to the room left means the NUL did not fit.
    if (ok && size_t(n) >= cap_ - len_) {
        ok = reserve(size_t(n) + 1);
        if (ok)
            vsnprintf(text_ + len_, cap_ - len_, fmt, again);
    }
    va_end(again);
    // len_ moves by n, not n + 1: the NUL is overwritten by the next append.
    if (ok)
        len_ += size_t(n);
    return ok;
}

bool HttpHeadBuffer::add_line(char *line)
{
    if (line == nullptr)
        return false;
    bool ok = add("%s", line);
    free(line);
    return ok;
}

Status HttpHeadBuffer::send(FetchConn *conn) const { return fetch_conn_write(conn, text_, len_); }

bool HttpHeadBuffer::reserve(size_t more)
{
    // Doubles, or grows to exactly what is needed when that is more: len_ 1000, cap_ 1024 and a
    // 1051-byte need give 2048.
    size_t cap = cap_ * 2 > len_ + more ? cap_ * 2 : len_ + more;
    char *grown = text_ == inline_ ? static_cast<char *>(malloc(cap)) : static_cast<char *>(realloc(text_, cap));
    if (grown == nullptr)
        return false;
    // On the first growth the text is copied out of the inline array; realloc keeps it on later
    // ones.
    if (text_ == inline_)
        memcpy(grown, inline_, len_);
    text_ = grown;
    cap_ = cap;
    return true;
}

Status http_request_env(HttpRequestEnv *env)
{
    *env = HttpRequestEnv{};
    if (Status s = checked_env("HTTP_USER_AGENT", &env->user_agent); !s.ok())
        return s;
    if (Status s = checked_env("HTTP_REFERER", &env->referer); !s.ok())
        return s;
    if (getenv("REQUEST_METHOD") != nullptr)
        return {};
    if (Status s = checked_env("HTTP_AUTH", &env->auth); !s.ok())
        return s;
    return checked_env("HTTP_PROXY_AUTH", &env->proxy_auth);
}

bool http_format_date(time_t t, char (&date)[HTTP_DATE_SIZE])
{
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr)
        return false;
    snprintf(date, sizeof date, "%.3s, %02d %.3s %4ld %02d:%02d:%02d GMT", kWeekdays + tm.tm_wday * 3,
             tm.tm_mday, kMonths + tm.tm_mon * 3, static_cast<long>(tm.tm_year) + 1900, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return true;
}

char *http_wire_document(const char *doc)
{
    // Starts at 1 for the NUL, and each quoted byte takes three: "a b" needs 6 bytes.
    size_t size = 1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(doc); *p; p++)
        size += is_line_breaking(*p) ? 3 : 1;
    char *out = static_cast<char *>(malloc(size));
    if (out == nullptr)
        return nullptr;
    char *o = out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(doc); *p; p++) {
        if (is_line_breaking(*p))
            o = fetch_quote_byte(o, *p);
        else
            *o++ = static_cast<char>(*p);
    }
    *o = '\0';
    return out;
}

void http_host_string(const FetchUrl *url, char *out, size_t size)
{
    fetch_host_port(url->host, url->port != fetch_scheme_port(url->scheme) ? url->port : 0, out, size);
}

} // namespace orvfetch

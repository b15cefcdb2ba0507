// SPDX-License-Identifier: MIT
// Writing a request head: one buffer, sent in one piece, and the values it
// takes from the environment.
#pragma once

#include <cstddef>
#include <ctime>

#include "fetch/result.h"
#include "net/conn.h"

namespace orvfetch {

// Room for a usual request head without a heap allocation.
constexpr size_t HTTP_HEAD_INLINE_SIZE = 1024;
// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", and its NUL.
constexpr size_t HTTP_DATE_SIZE = 80;

// A request head gathered line by line, so that it leaves in one write: one
// system call (one TLS record) per request instead of one per line.
class HttpHeadBuffer {
public:
    HttpHeadBuffer() = default;
    HttpHeadBuffer(const HttpHeadBuffer &) = delete;
    HttpHeadBuffer &operator=(const HttpHeadBuffer &) = delete;
    ~HttpHeadBuffer();

    // Appends formatted text.  Returns false when out of memory.
    bool add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Appends a heap line and frees it.  NULL is a line that could not be
    // built for want of memory: nothing is added and the result is false,
    // so that a request never leaves without a line it was meant to carry.
    // Returns false when out of memory.
    bool add_line(char *line);
    // Sends what was gathered.  Returns success or the write's failure.
    Status send(FetchConn *conn) const;

private:
    bool reserve(size_t more);

    char inline_[HTTP_HEAD_INLINE_SIZE];
    char *text_ = inline_;
    size_t len_ = 0;
    size_t cap_ = HTTP_HEAD_INLINE_SIZE;
};

// The header values a request takes from the environment, read once per
// attempt and checked before anything is written.
struct HttpRequestEnv {
    const char *user_agent = nullptr; // HTTP_USER_AGENT, NULL when unset or empty
    const char *referer = nullptr;    // HTTP_REFERER
    const char *auth = nullptr;       // HTTP_AUTH; never in a CGI program
    const char *proxy_auth = nullptr; // HTTP_PROXY_AUTH; never in a CGI program
};

// Fills env.  A value that holds a CR, LF or another control byte (HTAB
// excepted) would end its header line and start lines of its own: the read
// fails, with FETCH_E_PROTO and a text naming the variable.  In a CGI
// program (REQUEST_METHOD set) HTTP_AUTH and HTTP_PROXY_AUTH carry a remote
// client's request headers and are not used.  Returns success or that
// failure.
Status http_request_env(HttpRequestEnv *env);

// Formats t as an HTTP date (English names, GMT) into date.  Returns false
// when the time cannot be broken down.
bool http_format_date(time_t t, char (&date)[HTTP_DATE_SIZE]);

// Returns doc with control bytes and spaces percent-quoted, as a heap
// string the caller frees; NULL when out of memory.  Documents from
// fetchUrlMake and relative Location values are not quoted by the parser.
char *http_wire_document(const char *doc);

// Writes host, in brackets when it is an IPv6 literal, and ":port" unless
// the port is the scheme's default, into out.
void http_host_string(const FetchUrl *url, char *out, size_t size);

} // namespace orvfetch

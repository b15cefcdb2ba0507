// Reading the head of a response into what the request engine acts on:
// status, framing of the body, range, date, redirect target, keep-alive.
#pragma once

#include <cstdint>

#include "fetch/result.h"
#include "net/conn.h"

namespace orvfetch {

// What one response head said.
struct HttpReplyHead {
    int status = 0;
    bool keep_alive = false;    // the server keeps the connection (version and Connection header)
    bool chunked = false;       // Transfer-Encoding is exactly "chunked"
    bool has_length = false;
    int64_t content_length = -1;
    bool has_range = false;     // a Content-Range that parsed
    int64_t range_offset = 0;   // first byte position, -1 for "bytes */N"
    int64_t range_length = -1;  // bytes in the range, 0 for "bytes */N"
    int64_t total_size = -1;    // the complete size after the "/"
    int64_t mtime = 0;          // Last-Modified, 0 when absent or unreadable
    char *location = nullptr;   // Location value, owned; NULL when absent
    bool www_authenticate = false;
    bool answered = false;      // a status line was read: the server spoke HTTP on this connection

    HttpReplyHead() = default;
    HttpReplyHead(const HttpReplyHead &) = delete;
    HttpReplyHead &operator=(const HttpReplyHead &) = delete;
    ~HttpReplyHead();
};

// Reads status line and header lines of a response from conn, skipping
// interim 1xx heads (101 Switching Protocols is refused: this client never
// asks to switch).  The whole head is bounded in size (http_head_begin) and
// in time (the connection's step deadline, set by the caller).  Header
// lines are read as http_read_header reads them: folded fields unfolded,
// a line that is no field refused.  Framing rules checked here: Content-Length is one non-negative decimal number
// (several headers must agree); Transfer-Encoding, all its headers taken as
// one list, is exactly "chunked" or absent.  Returns success, or the failure
// (999 "Protocol error" for a head that breaks the rules, else the read's);
// head->answered tells whether it came after a status line or before one
// (a reused connection the server had closed fails before one).
Status http_read_reply_head(FetchConn *conn, HttpReplyHead *head);

} // namespace orvfetch

// Reading the head of a response into what the request engine acts on:
// status, framing of the body, range, date, redirect target, keep-alive.
#pragma once

#include <cstdint>

#include "net/conn.h"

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

    HttpReplyHead() = default;
    HttpReplyHead(const HttpReplyHead &) = delete;
    HttpReplyHead &operator=(const HttpReplyHead &) = delete;
    ~HttpReplyHead();
};

enum class HttpReplyResult {
    Ok,
    ReadFailed, // the connection failed or ended before a status line (last error set)
    BadStatus,  // the first line is no status line (nothing set: a reused
                // connection the server closed looks like this)
    Malformed,  // the head breaks the rules: last error set, 999 or a read error
};

// Reads status line and header lines of a response from conn, skipping
// interim 1xx heads (101 Switching Protocols is refused: this client never
// asks to switch).  The whole head is bounded in size (http_head_begin) and
// in time (the connection's step deadline, set by the caller).  Framing
// rules checked here: Content-Length is one non-negative decimal number
// (several headers must agree); Transfer-Encoding, all its headers taken as
// one list, is exactly "chunked" or absent.
HttpReplyResult http_read_reply_head(FetchConn *conn, HttpReplyHead *head);

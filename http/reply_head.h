// SPDX-License-Identifier: MIT
// Reading a response head: status line, header lines, the values the
// client acts on (lengths, byte ranges, dates), and the whole head of a
// reply as the request engine acts on it.
#pragma once

#include <cstdint>

#include "fetch/result.h"
#include "net/conn.h"

namespace orvfetch {

// A response head may not grow beyond these, however a server spreads it.
constexpr size_t HTTP_HEAD_MAX_BYTES = 256 * 1024;
constexpr int HTTP_HEAD_MAX_LINES = 1000;

enum HttpHeaderKind {
    HTTP_HEADER_END = 0,
    HTTP_HEADER_OTHER = 1,
    HTTP_HEADER_CONNECTION = 2,
    HTTP_HEADER_CONTENT_LENGTH = 3,
    HTTP_HEADER_CONTENT_RANGE = 4,
    HTTP_HEADER_LAST_MODIFIED = 5,
    HTTP_HEADER_LOCATION = 6,
    HTTP_HEADER_TRANSFER_ENCODING = 7,
    HTTP_HEADER_WWW_AUTHENTICATE = 8,
};

struct HttpHeaderName {
    HttpHeaderKind kind;
    const char *name;
};

// The headers the client acts on, ended by a row of kind OTHER and no name.
extern const HttpHeaderName http_header_names[];

// Returns a pointer to the value in line when line carries header name
// (case-insensitive, colon right after the name, white space skipped), else NULL.
const char *http_header_match(const char *name, const char *line);

// Reads one response head from conn: its status line, then its header
// lines one field at a time.  The head's size limits count from the
// reader's construction (for a reply: interim 1xx heads and the final one
// together).  A field folded over several lines (a line that starts with
// SP or HTAB goes on with the field before it) comes back as one line:
// where the field ends shows only in the line after it, which the reader
// then holds for its next call.  Borrows conn, which must outlive it; owns
// the copy of a field that had to wait for that line.
struct HttpHeaderReader {
    explicit HttpHeaderReader(FetchConn *c) : conn(c) {}
    HttpHeaderReader(const HttpHeaderReader &) = delete;
    HttpHeaderReader &operator=(const HttpHeaderReader &) = delete;
    ~HttpHeaderReader();

    FetchConn *conn;
    char *field = nullptr;   // the last field read, unfolded, its trailing white space
    size_t field_len = 0;    // trimmed, NUL-terminated: in conn->line or in copy
    char *copy = nullptr;    // owned
    size_t copy_cap = 0;
    bool holds_line = false; // conn->line is the next line, read and checked
    size_t head_bytes = 0;   // bytes and lines of the head read so far
    int head_lines = 0;
};

// Reads a status line "HTTP/1.x NNN reason" (or "HTTP NNN", read as 1.1).
// Returns its code, exactly three digits, with its HTTP version (10 or 11)
// in *version; or the failure: 999 "Protocol error" for a line that is not
// a status line, holds a control byte or passes the head's limits, else
// the failure to read the line (see http_line_failure).
Result<int> http_read_status(HttpHeaderReader *reader, int *version);

// Reads one header field and returns its kind; *value points into
// reader->field (valid until the next call) for known headers, NULL for
// OTHER, unchanged for END and failures.  Fails with the read's failure
// (see http_line_failure) or, with 999 "Protocol error", for a line with a
// control byte other than HTAB, a line without a colon or with white space
// before it, a folded line before the first field, a head cut short by the
// end of the stream, or a head past HTTP_HEAD_MAX_BYTES or
// HTTP_HEAD_MAX_LINES since the reader was made (every line of a folded
// field counts).  Never reads past the empty line that ends the head.
Result<HttpHeaderKind> http_read_header(HttpHeaderReader *reader, const char **value);

// Parses an RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT", names in any
// case) into seconds since the epoch, without consulting or changing the
// locale.  Returns 0 and stores it, or -1 leaving *t unchanged.
int http_parse_date(const char *text, int64_t *t);

// Parses a whole text of digits (empty = 0) that fits an int64_t.  Returns 0
// and stores it, or -1 leaving *value unchanged.
int http_parse_decimal(const char *text, int64_t *value);

// Parses "bytes FIRST-LAST/SIZE" or "bytes */SIZE".  Returns 0 and stores
// offset, length and size (-1, 0, SIZE for "*"), or -1 storing nothing.
int http_parse_content_range(const char *text, int64_t *offset, int64_t *length,
                             int64_t *size);

// The failure of a line read as the HTTP layer reports it: a line over the
// length limit is the peer's 999 "Protocol error", anything else stays.
Status http_line_failure(const Status &read);

// What one response head said.
struct HttpReplyHead {
    int status = 0;
    int version = 11;           // HTTP version of the status line: 10 or 11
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
// asks to switch).  The whole head is bounded in size (see
// HttpHeaderReader) and in time (the connection's step deadline, set by
// the caller).  Header lines are read as http_read_header reads them:
// folded fields unfolded, a line that is no field refused.  Framing rules
// checked here: Content-Length is one non-negative decimal number (several
// headers must agree); Transfer-Encoding, all its headers taken as one
// list, is exactly "chunked" or absent.  Returns success, or the failure
// (999 "Protocol error" for a bad status line or a head that breaks the
// rules, else the read's); head->answered tells whether it came after a
// status line or before one (a reused connection the server had closed
// fails before one).
Status http_read_reply_head(FetchConn *conn, HttpReplyHead *head);

} // namespace orvfetch

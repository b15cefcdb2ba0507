// Reading a response head: status line, header lines, and header values.
#pragma once

#include <stdint.h>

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

// Starts reading a response head on conn: the head's size limits count
// from here (interim 1xx heads and the final one together).
void http_head_begin(FetchConn *conn);

// Reads a status line "HTTP/1.x NNN reason" (or "HTTP NNN").  Returns its
// code, exactly three digits (also stored in conn->reply_code, the version
// in conn->reply_version), 999 for a line that is not a status line or
// holds a control byte, or the failure to read the line (see
// http_line_failure).
Result<int> http_read_status(FetchConn *conn);

// Returns a pointer to the value in line when line carries header name
// (case-insensitive, colon right after the name, white space skipped), else NULL.
const char *http_header_match(const char *name, const char *line);

// Reads the header lines of one response head, after its status line, one
// field at a time.  A field folded over several lines (a line that starts
// with SP or HTAB goes on with the field before it) comes back as one line:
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
};

// Reads one header field and returns its kind; *value points into
// reader->field (valid until the next call) for known headers, NULL for
// OTHER, unchanged for END and failures.  Fails with the read's failure
// (see http_line_failure) or, with 999 "Protocol error", for a line with a
// control byte other than HTAB, a line without a colon or with white space
// before it, a folded line before the first field, a head cut short by the
// end of the stream, or a head past HTTP_HEAD_MAX_BYTES or
// HTTP_HEAD_MAX_LINES since http_head_begin (every line of a folded field
// counts).  Never reads past the empty line that ends the head.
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

} // namespace orvfetch

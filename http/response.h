// Reading a response head: status line, header lines, and header values.
#pragma once

#include <stdint.h>

#include "net/conn.h"

extern "C" {

enum HttpHeaderKind {
    HTTP_HEADER_READ_FAILED = -2,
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

// Reads a status line.  Returns its three-digit code (also stored in
// conn->reply_code), 999 for a line that is not a status line, -1 when the
// line cannot be read.
int http_read_status(FetchConn *conn);

// Returns a pointer to the value in line when line carries header name
// (case-insensitive, colon right after the name, white space skipped), else NULL.
const char *http_header_match(const char *name, const char *line);

// Reads one header line (trailing white space trimmed) and returns its kind;
// *value points into conn->line_buf for known headers, NULL for OTHER,
// unchanged for END and READ_FAILED.
HttpHeaderKind http_read_header(FetchConn *conn, const char **value);

// Parses an RFC 1123 date into seconds since the epoch.  Returns 0 and
// stores it, or -1 leaving *t unchanged.
int http_parse_date(const char *text, int64_t *t);

// Parses a whole text of digits (empty = 0) that fits an int64_t.  Returns 0
// and stores it, or -1 leaving *value unchanged.
int http_parse_decimal(const char *text, int64_t *value);

// Parses "bytes FIRST-LAST/SIZE" or "bytes */SIZE".  Returns 0 and stores
// offset, length and size (-1, 0, SIZE for "*"), or -1 storing nothing.
int http_parse_content_range(const char *text, int64_t *offset, int64_t *length,
                             int64_t *size);

// Records the last error for a failed line read: a line over the length
// limit is row 999 "Protocol error", anything else the system error.
void http_set_read_error(void);
}

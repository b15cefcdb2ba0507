// The stream behind an HTTP response body: chunked, length-delimited or
// ended by the server's close.
#pragma once

#include <stdint.h>

#include "net/conn.h"

extern "C" {

struct HttpBodyReader {
    FetchConn *connection; // owned from a successful open until close
    int is_chunked;
    int reuse_connection;  // hand the connection to the cache on close
    char *data;            // body bytes of the last fill, owned
    uint64_t data_capacity;
    int64_t data_length;
    int32_t data_offset;   // next byte of data to hand out
    int at_end;            // the last chunk has been read
    int has_failed;        // every later read fails
    uint64_t chunk_left;   // bytes of the current chunk still to read; 0 = size line next
    int64_t length_left;   // announced bytes still to read; negative when none announced
};

// Wraps conn in a body stream.  length is the announced length, -1 for
// none.  Returns the stream (which then owns conn), or NULL with the
// out-of-memory error set (conn untouched).
FetchStream *http_body_open(FetchConn *conn, int chunked, int reuse, int64_t length);

// Stream callbacks.
ssize_t http_body_read(void *reader, void *buf, size_t len);
ssize_t http_body_write(void *reader, const void *buf, size_t len);
int http_body_close(void *reader);

// Reads a chunk-size line into reader->chunk_left.  Returns the size, or -1
// with the last error set: the read's own error, "Protocol error" (999) for
// an invalid or over-long line, the early-end abort when the connection ended.
int64_t http_chunk_begin(HttpBodyReader *reader);

// Makes reader->data hold at least size bytes.  Returns 0 or -1.
int http_body_grow(HttpBodyReader *reader, uint64_t size);

// Refills reader->data with at most len body bytes.  Returns the count
// placed, 0 at the end of the body, -1 on failure.
ssize_t http_body_fill(HttpBodyReader *reader, size_t len);
}

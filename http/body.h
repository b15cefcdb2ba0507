// SPDX-License-Identifier: MIT
// The stream behind an HTTP response body: chunked, length-delimited or
// ended by the server's close.
#pragma once

#include <stdint.h>

#include "fetch/handles.h"
#include "fetch/result.h"
#include "net/conn.h"

namespace orvfetch {

struct HttpBodyReader {
    FetchConnPtr connection; // from a successful open until close, back to the transport then
    int is_chunked;
    int reuse_connection;  // hand the connection to the cache on close
    char *data;            // body bytes of the last fill (chunked: wire bytes read ahead), owned
    uint64_t data_capacity;
    int64_t data_length;
    int32_t data_offset;   // next byte of data to hand out
    int at_end;            // the last chunk has been read
    int has_failed;        // every later read fails
    uint64_t chunk_left;   // bytes of the current chunk still to read; 0 = size line next
    int chunk_crlf_due;    // the CR LF after the current chunk's data is still to come
    int64_t length_left;   // announced bytes still to read; negative when none announced
    Status failure;        // why the reader failed, while has_failed
};

// Wraps conn in a body stream.  length is the announced length, -1 for
// none; reuse says whether the reply lets the connection serve again.
// Returns the stream, which then owns conn and hands it back to the
// transport on close (see http_transport_return); or the out-of-memory
// failure, conn then left with the caller.
Result<FetchStreamPtr> http_body_open(FetchConnPtr &&conn, bool chunked, bool reuse, int64_t length);

// Returns the reader behind a stream from http_body_open.
HttpBodyReader *http_body_reader(FetchStream *body);

// Reads up to len body bytes into buf.  Returns the count, 0 at the end of
// the body, or the failure (then final: every later read returns it):
// FETCH_E_ABORT "Connection closed before end of body" (also for a chunked
// body whose last chunk comes before the announced length), 999 "Protocol
// error" for a malformed chunked body, the connection's failure, or out of
// memory.
Result<size_t> http_body_take(HttpBodyReader *reader, void *buf, size_t len);

// Stream callbacks: reads and writes publish their failures as the last
// error.  They are public edges (a caller may call them through the
// stream record), so nothing is thrown out of them.
ssize_t http_body_read(void *reader, void *buf, size_t len) noexcept;
ssize_t http_body_write(void *reader, const void *buf, size_t len) noexcept;
int http_body_close(void *reader) noexcept;

// Parses a chunk-size line of len bytes (its LF excluded, a CR kept): at
// least two bytes, hex digits from the first byte up to white space, ';' or
// the end, at most INT64_MAX.  Returns 0 with the size in *size, or -1
// (*size untouched).  Sets no error.
int http_chunk_size(const char *line, size_t len, uint64_t *size);

// Makes reader->data hold at least size bytes.  Returns 0 or -1.
int http_body_grow(HttpBodyReader *reader, uint64_t size);

// Refills reader->data with at most len body bytes of a body without
// chunked coding.  Returns the count placed, 0 at the end of the body, -1 on
// failure (the failed state, its reason in reader->failure).
ssize_t http_body_fill(HttpBodyReader *reader, size_t len);

} // namespace orvfetch

// SPDX-License-Identifier: MIT
// The stream behind an HTTP response body: undoes chunked coding, stops at
// an announced length or at the server's close, and on close hands a
// its connection back to the transport.
#include "http/body.h"
#include "fetch/ascii.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "fetch/error.h"
#include "fetch/result.h"
#include "http/reply_head.h"
#include "http/transport.h"
#include "net/io.h"

namespace orvfetch {

namespace {

// Largest fill of the reader's own buffer.  A caller that asks for less
// keeps the rest for its next reads, so a body read in small pieces costs
// one connection read per this many bytes rather than one per piece.  Fills
// never reach past an announced length, so the bytes of the next response
// stay on the connection (a chunked body, whose end shows only in its
// bytes, is read as it arrives; see read_chunked).  Measured on loopback: one
// socket read per 256 KiB handed out in 32 KiB pieces costs about half the
// CPU time of one read per 64 KiB, while the buffer still fits the cache.
constexpr size_t HTTP_BODY_READAHEAD = 256 * 1024;

// Longest chunk-size line, extensions included, without its LF.  A peer must
// not be able to make the wire buffer grow without bound.
constexpr size_t HTTP_CHUNK_LINE_MAX = FETCH_LINE_MAX;

// Largest connection read made straight into the caller's buffer, for a
// request of at least HTTP_BODY_READAHEAD bytes (a TLS read takes an int).
constexpr size_t HTTP_BODY_DIRECT_MAX = size_t(1) << 30;

const char EARLY_END_TEXT[] = "Connection closed before end of body";

// Enters the failed state for the reason why and returns -1.
int64_t fail(HttpBodyReader *r, const Status &why)
{
    r->has_failed = 1;
    r->failure = why;
    return -1;
}

int64_t fail_early_end(HttpBodyReader *r) { return fail(r, Status::failure(FETCH_E_ABORT, EARLY_END_TEXT)); }

int64_t fail_protocol(HttpBodyReader *r) { return fail(r, Status::from_table(http_errors, HTTP_PROTOCOL_ERROR)); }

int64_t fail_out_of_memory(HttpBodyReader *r) { return fail(r, Status::from_errno(ENOMEM)); }

// One read of the reader's connection.  Returns the count, 0 at the
// connection's end, -1 in the failed state.
ssize_t conn_read(HttpBodyReader *r, void *buf, size_t len)
{
    Result<size_t> got = fetch_conn_read(r->connection.get(), buf, len);
    if (!got.ok())
        return fail(r, got.status());
    return ssize_t(got.value());
}

// How many bytes, at most want, the next read of a body without chunked
// coding may take: bounded by the announced length.  Returns that count, 0
// at the end of the body, -1 in the failed state.
int64_t body_span(HttpBodyReader *r, size_t want)
{
    if (r->has_failed)
        return -1;
    if (r->length_left == 0)
        return 0;
    uint64_t n = want;
    if (r->length_left > 0 && n > uint64_t(r->length_left))
        n = uint64_t(r->length_left);
    return int64_t(n);
}

// Reads up to n body bytes (n from body_span) into dst and accounts for
// them.  Returns the count placed, 0 at the close that ends a body without
// length, -1 in the failed state.
ssize_t body_take(HttpBodyReader *r, char *dst, size_t n)
{
    ssize_t got = conn_read(r, dst, n);
    if (got == -1)
        return -1;
    if (got == 0) {
        if (r->length_left > 0)
            return fail_early_end(r);
        return 0;
    }
    if (r->length_left > 0)
        r->length_left -= got;
    return got;
}

// Chunked bodies are decoded from the reader's own buffer of wire bytes
// (data, from data_offset to data_length): one connection read brings in
// as many size lines, data bytes and CR LFs as have arrived, so a body of
// small chunks costs about as many reads as one of large chunks.  The
// buffer may take bytes beyond the end of the body; such a connection is
// not reused.

size_t wire_held(const HttpBodyReader *r) { return size_t(r->data_length - r->data_offset); }

const char *wire_start(const HttpBodyReader *r) { return r->data + r->data_offset; }

// Reads more wire bytes behind those held, moving the held bytes to the
// front first.  The buffer holds HTTP_BODY_READAHEAD bytes, more only while
// a long size line fills it.  Returns the count added, 0 at the end of the
// connection, -1 in the failed state.
ssize_t wire_more(HttpBodyReader *r)
{
    size_t held = wire_held(r);
    if (r->data_offset > 0) {
        memmove(r->data, wire_start(r), held);
        r->data_offset = 0;
        r->data_length = int64_t(held);
    }
    if (held == r->data_capacity) {
        uint64_t size = held == 0 ? HTTP_BODY_READAHEAD : uint64_t(held) * 2;
        if (http_body_grow(r, size) == -1)
            return fail_out_of_memory(r);
    }
    ssize_t got = conn_read(r, r->data + held, size_t(r->data_capacity - held));
    if (got == -1)
        return -1;
    r->data_length += got;
    return got;
}

// Takes the next line (its LF dropped, a CR before it kept) out of the
// held wire bytes, reading more as needed.  *line points into the buffer
// and stays valid until the next wire_more.  Returns 1 for a line, 0 when
// the connection ended first (the held bytes, possibly none, are then the
// line), -1 in the failed state (a line longer than HTTP_CHUNK_LINE_MAX is
// the peer's protocol error).
int wire_line(HttpBodyReader *r, const char **line, size_t *len)
{
    size_t scanned = 0;
    for (;;) {
        size_t held = wire_held(r);
        if (held > scanned) {
            const char *start = wire_start(r);
            if (const auto *nl = static_cast<const char *>(memchr(start + scanned, '\n', held - scanned))) {
                if (size_t(nl - start) > HTTP_CHUNK_LINE_MAX)
                    break;
                *line = start;
                *len = size_t(nl - start);
                r->data_offset += int32_t(*len + 1);
                return 1;
            }
            scanned = held;
        }
        if (held > HTTP_CHUNK_LINE_MAX)
            break;
        ssize_t got = wire_more(r);
        if (got == -1)
            return -1;
        if (got == 0) {
            *line = held > 0 ? wire_start(r) : "";
            *len = held;
            r->data_offset += int32_t(held);
            return 0;
        }
    }
    fail_protocol(r);
    return -1;
}

// Reads the next chunk-size line into chunk_left.  Returns 0, or -1 in the
// failed state.
int next_chunk(HttpBodyReader *r)
{
    const char *line;
    size_t len;
    int found = wire_line(r, &line, &len);
    if (found == -1)
        return -1;
    // The end of the stream ends the line; nothing at all is an early end.
    if (found == 0 && len == 0) {
        fail_early_end(r);
        return -1;
    }
    if (http_chunk_size(line, len, &r->chunk_left) == -1) {
        fail_protocol(r);
        return -1;
    }
    return 0;
}

// After the last chunk: takes the line that ends the body.  Trailer fields
// are not supported, so anything but an empty line (or a failed read)
// leaves the connection in an unknown place and it is not reused; the body
// itself is complete either way.
void end_chunked_body(HttpBodyReader *r)
{
    r->at_end = 1;
    const char *line;
    size_t len;
    if (wire_line(r, &line, &len) != 1 || len != 1 || line[0] != '\r') {
        r->reuse_connection = 0;
        r->has_failed = 0; // a failure here does not undo the body
        r->failure = Status();
    }
}

// Consumes the CR LF that follows a chunk's data.  Returns 0, or -1 in the
// failed state.
int end_chunk(HttpBodyReader *r)
{
    while (wire_held(r) < 2) {
        ssize_t got = wire_more(r);
        if (got == -1)
            return -1;
        if (got == 0) {
            fail_early_end(r);
            return -1;
        }
    }
    const char *crlf = wire_start(r);
    if (crlf[0] != '\r' || crlf[1] != '\n') {
        fail_protocol(r);
        return -1;
    }
    r->data_offset += 2;
    r->chunk_crlf_due = 0;
    return 0;
}

// http_body_read for a chunked body.  The bytes of a chunk whose data is
// not followed by CR LF are not handed out.
ssize_t read_chunked(HttpBodyReader *r, char *dst, size_t len)
{
    size_t copied = 0;
    while (len > 0 && !r->has_failed && !r->at_end && r->length_left != 0) {
        if (r->chunk_crlf_due) {
            if (end_chunk(r) == -1)
                break;
            continue;
        }
        if (r->chunk_left == 0) {
            if (next_chunk(r) == -1)
                break;
            if (r->chunk_left == 0) {
                // The last chunk before the announced length (a range's) is
                // a body cut short, however orderly its end.
                if (r->length_left > 0) {
                    fail_early_end(r);
                    break;
                }
                end_chunked_body(r);
            }
            continue;
        }
        uint64_t n = len < HTTP_BODY_DIRECT_MAX ? len : HTTP_BODY_DIRECT_MAX;
        if (n > r->chunk_left)
            n = r->chunk_left;
        if (r->length_left > 0 && n > uint64_t(r->length_left))
            n = uint64_t(r->length_left);
        size_t got;
        if (size_t held = wire_held(r)) {
            got = n < held ? size_t(n) : held;
            memcpy(dst, wire_start(r), got);
            r->data_offset += int32_t(got);
        } else if (n >= HTTP_BODY_READAHEAD) {
            // Nothing held and a large piece of one chunk wanted: read
            // straight into the caller's memory and save the copy.
            ssize_t direct = conn_read(r, dst, size_t(n));
            if (direct == -1)
                break;
            if (direct == 0) {
                fail_early_end(r);
                break;
            }
            got = size_t(direct);
        } else {
            ssize_t more = wire_more(r);
            if (more == 0)
                fail_early_end(r);
            if (more <= 0)
                break;
            continue;
        }
        r->chunk_left -= got;
        if (r->length_left > 0)
            r->length_left -= int64_t(got);
        if (r->chunk_left == 0) {
            r->chunk_crlf_due = 1;
            // The bytes just placed count only once the chunk ends right.
            if (r->length_left != 0 && end_chunk(r) == -1)
                break;
        }
        dst += got;
        copied += got;
        len -= got;
    }
    if (copied == 0 && r->has_failed)
        return -1;
    return ssize_t(copied);
}

// True when the caller read this body to its very end and the reader holds
// no byte beyond it.
bool body_done(const HttpBodyReader *r)
{
    if (r->has_failed)
        return false;
    bool complete = r->is_chunked ? r->at_end != 0 : r->length_left == 0;
    return complete && r->data_offset == r->data_length;
}

} // namespace

int http_chunk_size(const char *line, size_t len, uint64_t *size)
{
    const auto *p = reinterpret_cast<const unsigned char *>(line);
    if (len < 2 || ascii::hex_value(p[0]) == -1)
        return -1;
    uint64_t value = 0;
    for (size_t i = 0; i < len && !ascii::is_space(p[i]) && p[i] != ';'; i++) {
        int digit = ascii::hex_value(p[i]);
        if (digit == -1 || value > (uint64_t(INT64_MAX) - uint64_t(digit)) / 16)
            return -1;
        value = value * 16 + uint64_t(digit);
    }
    *size = value;
    return 0;
}

int http_body_grow(HttpBodyReader *r, uint64_t size)
{
    if (r->data_capacity >= size)
        return 0;
    char *grown = static_cast<char *>(realloc(r->data, size));
    if (grown == nullptr)
        return -1;
    r->data = grown;
    r->data_capacity = size;
    return 0;
}

ssize_t http_body_fill(HttpBodyReader *r, size_t len)
{
    int64_t n = body_span(r, len);
    if (n <= 0)
        return n;
    if (http_body_grow(r, uint64_t(n)) == -1)
        return fail_out_of_memory(r);
    r->data_offset = 0;
    r->data_length = 0;
    ssize_t got = body_take(r, r->data, size_t(n));
    if (got > 0)
        r->data_length = got;
    return got;
}

Result<size_t> http_body_take(HttpBodyReader *r, void *buf, size_t len)
{
    if (r->has_failed)
        return r->failure;
    if (r->at_end)
        return size_t(0);
    char *dst = static_cast<char *>(buf);
    if (r->is_chunked) {
        ssize_t got = read_chunked(r, dst, len);
        if (got < 0)
            return r->failure;
        return size_t(got);
    }
    size_t copied = 0;
    while (len > 0) {
        if (r->data == nullptr || r->data_offset == r->data_length) {
            if (len >= HTTP_BODY_READAHEAD) {
                // Nothing buffered and a large request: read straight into
                // the caller's memory and save the copy.
                int64_t n = body_span(r, len < HTTP_BODY_DIRECT_MAX ? len : HTTP_BODY_DIRECT_MAX);
                ssize_t got = n > 0 ? body_take(r, dst, size_t(n)) : 0;
                if (got <= 0)
                    break;
                dst += got;
                copied += size_t(got);
                len -= size_t(got);
                continue;
            }
            if (http_body_fill(r, HTTP_BODY_READAHEAD) <= 0)
                break;
        }
        size_t avail = size_t(r->data_length - r->data_offset);
        size_t n = len < avail ? len : avail;
        memcpy(dst, r->data + r->data_offset, n);
        r->data_offset += int32_t(n);
        dst += n;
        copied += n;
        len -= n;
    }
    if (copied == 0 && r->has_failed)
        return r->failure;
    return copied;
}

HttpBodyReader *http_body_reader(FetchStream *body) { return static_cast<HttpBodyReader *>(body->context); }

ssize_t http_body_read(void *context, void *buf, size_t len) noexcept
{
    return guard(ssize_t(-1), [&] {
        Result<size_t> got = http_body_take(static_cast<HttpBodyReader *>(context), buf, len);
        if (!got.ok()) {
            got.status().publish();
            return ssize_t(-1);
        }
        return ssize_t(got.value());
    });
}

ssize_t http_body_write(void *context, const void *buf, size_t len) noexcept
{
    return guard(ssize_t(-1), [&] {
        HttpBodyReader *r = static_cast<HttpBodyReader *>(context);
        Status written = fetch_conn_write(r->connection.get(), buf, len);
        if (!written.ok()) {
            written.publish();
            return ssize_t(-1);
        }
        return ssize_t(len);
    });
}

int http_body_close(void *context) noexcept
{
    HttpBodyReader *r = static_cast<HttpBodyReader *>(context);
    http_transport_return(std::move(r->connection), r->reuse_connection != 0, body_done(r));
    free(r->data);
    delete r;
    return 0;
}

Result<FetchStreamPtr> http_body_open(FetchConnPtr &&conn, bool chunked, bool reuse, int64_t length)
{
    auto *r = new (std::nothrow) HttpBodyReader{};
    if (r == nullptr)
        return Status::from_errno(ENOMEM);
    r->is_chunked = chunked;
    r->reuse_connection = reuse;
    r->length_left = length;
    FetchStreamPtr stream(fetchStreamOpen(r, http_body_read, http_body_write, http_body_close));
    if (stream == nullptr) {
        delete r;
        return Status::from_errno(ENOMEM);
    }
    r->connection = std::move(conn);
    return stream;
}

} // namespace orvfetch

// The stream behind an HTTP response body: undoes chunked coding, stops at
// an announced length or at the server's close, and on close hands a
// finished keep-alive connection to the cache.
#include "http/body.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "fetch/error.h"
#include "http/response.h"
#include "net/cache.h"
#include "net/io.h"

namespace {

// Largest fill of the reader's own buffer.  A caller that asks for less
// keeps the rest for its next reads, so a body read in small pieces costs
// one connection read per this many bytes rather than one per piece.  Fills
// never reach past the announced length or the current chunk, so the bytes
// of the next response stay on the connection.  Measured on loopback: one
// socket read per 256 KiB handed out in 32 KiB pieces costs about half the
// CPU time of one read per 64 KiB, while the buffer still fits the cache.
constexpr size_t HTTP_BODY_READAHEAD = 256 * 1024;

// Largest connection read made straight into the caller's buffer, for a
// request of at least HTTP_BODY_READAHEAD bytes (a TLS read takes an int).
constexpr size_t HTTP_BODY_DIRECT_MAX = size_t(1) << 30;

const char EARLY_END_TEXT[] = "Connection closed before end of body";

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Enters the failed state; the caller has set the last error.
int64_t fail(HttpBodyReader *r)
{
    r->has_failed = 1;
    return -1;
}

int64_t fail_early_end(HttpBodyReader *r)
{
    fetch_set_error_text(FETCH_E_ABORT, EARLY_END_TEXT);
    return fail(r);
}

int64_t fail_protocol(HttpBodyReader *r)
{
    fetch_set_error(http_errors, HTTP_PROTOCOL_ERROR);
    return fail(r);
}

// Runs a connection read and makes sure a failure leaves a fitting last
// error: the one the connection layer recorded, else one from errno.  No
// category is 0, so a code still 0 after the call means nothing was
// recorded.  An over-long line is the peer's protocol error whatever the
// layer recorded for it.
template <class Read>
auto recorded_read(Read read)
{
    int saved = fetchLastErrCode;
    fetchLastErrCode = 0;
    auto result = read();
    if (result != -1)
        fetchLastErrCode = saved;
    else if (fetchLastErrCode == 0 || errno == EMSGSIZE)
        http_set_read_error();
    return result;
}

ssize_t conn_read(FetchConn *conn, void *buf, size_t len)
{
    return recorded_read([&] { return fetch_conn_read(conn, buf, len); });
}

int conn_getline(FetchConn *conn)
{
    return recorded_read([&] { return fetch_conn_getline(conn); });
}

// After the last chunk: reads the line that ends the body.  Trailer fields
// are not supported, so anything but an empty line (or a failed read) leaves
// the connection in an unknown place and it is not reused.  Returns 0, or -1
// when the line could not be read.
int64_t end_chunked_body(HttpBodyReader *r)
{
    FetchConn *c = r->connection;
    r->at_end = 1;
    if (conn_getline(c) == -1) {
        r->reuse_connection = 0;
        return -1;
    }
    if (c->line_len != 1 || c->line[0] != '\r')
        r->reuse_connection = 0;
    return 0;
}

// Consumes the CR LF that follows a chunk's data.  Returns 0, or -1 in the
// failed state.
int64_t end_chunk(HttpBodyReader *r)
{
    char crlf[2];
    size_t have = 0;
    while (have < sizeof crlf) {
        ssize_t got = conn_read(r->connection, crlf + have, sizeof crlf - have);
        if (got == -1)
            return fail(r);
        if (got == 0)
            return fail_early_end(r);
        have += size_t(got);
    }
    if (crlf[0] != '\r' || crlf[1] != '\n')
        return fail_protocol(r);
    return 0;
}

// How many bytes, at most want, the body lets the next connection read
// take: bounded by the announced length and the current chunk, whose size
// line is read first when a new chunk is due.  Returns that count, 0 at the
// end of the body, -1 in the failed state or when the line after the last
// chunk could not be read.
int64_t body_span(HttpBodyReader *r, size_t want)
{
    if (r->has_failed)
        return -1;
    if (r->at_end || r->length_left == 0)
        return 0;
    uint64_t n = want;
    if (r->length_left > 0 && n > uint64_t(r->length_left))
        n = uint64_t(r->length_left);
    if (r->is_chunked) {
        if (r->chunk_left == 0) {
            int64_t size = http_chunk_begin(r);
            if (size == -1)
                return fail(r);
            if (size == 0)
                return end_chunked_body(r);
        }
        if (n > r->chunk_left)
            n = r->chunk_left;
    }
    return int64_t(n);
}

// Reads up to n body bytes (n from body_span) into dst and accounts for
// them; the read that finishes a chunk also consumes the CR LF after it.
// Returns the count placed, 0 at the close that ends a body without length
// or chunks, -1 in the failed state.
ssize_t body_take(HttpBodyReader *r, char *dst, size_t n)
{
    ssize_t got = conn_read(r->connection, dst, n);
    if (got == -1)
        return fail(r);
    if (got == 0) {
        if (r->is_chunked || r->length_left > 0)
            return fail_early_end(r);
        return 0;
    }
    if (r->length_left > 0)
        r->length_left -= got;
    if (r->is_chunked) {
        r->chunk_left -= uint64_t(got);
        if (r->chunk_left == 0 && end_chunk(r) == -1)
            return -1;
    }
    return got;
}

// A connection may serve another request only when the caller read this
// body to its very end and nothing beyond it is waiting to be read.
bool connection_reusable(const HttpBodyReader *r)
{
    if (!r->reuse_connection || r->has_failed)
        return false;
    bool complete = r->is_chunked ? r->at_end != 0 : r->length_left == 0;
    return complete && r->data_offset == r->data_length && r->connection->pending_len == 0;
}

} // namespace

extern "C" {

int64_t http_chunk_begin(HttpBodyReader *r)
{
    FetchConn *c = r->connection;
    if (conn_getline(c) == -1)
        return -1;
    // An empty line here is what the line reader yields when the
    // connection has ended.
    if (c->line_len == 0) {
        fetch_set_error_text(FETCH_E_ABORT, EARLY_END_TEXT);
        return -1;
    }
    const unsigned char *line = reinterpret_cast<const unsigned char *>(c->line);
    if (c->line_len < 2 || hex_value(line[0]) == -1) {
        fetch_set_error(http_errors, HTTP_PROTOCOL_ERROR);
        return -1;
    }
    uint64_t size = r->chunk_left;
    for (size_t i = 0; i < c->line_len && !is_space(line[i]) && line[i] != ';'; i++) {
        int digit = hex_value(line[i]);
        if (digit == -1 || size > (uint64_t(INT64_MAX) - uint64_t(digit)) / 16) {
            fetch_set_error(http_errors, HTTP_PROTOCOL_ERROR);
            return -1;
        }
        size = size * 16 + uint64_t(digit);
    }
    r->chunk_left = size;
    return int64_t(size);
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
    if (http_body_grow(r, uint64_t(n)) == -1) {
        errno = ENOMEM;
        fetch_set_syserror();
        return fail(r);
    }
    r->data_offset = 0;
    r->data_length = 0;
    ssize_t got = body_take(r, r->data, size_t(n));
    if (got > 0)
        r->data_length = got;
    return got;
}

ssize_t http_body_read(void *context, void *buf, size_t len)
{
    HttpBodyReader *r = static_cast<HttpBodyReader *>(context);
    if (r->has_failed)
        return -1;
    if (r->at_end)
        return 0;
    char *dst = static_cast<char *>(buf);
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
        return -1;
    return ssize_t(copied);
}

ssize_t http_body_write(void *context, const void *buf, size_t len)
{
    HttpBodyReader *r = static_cast<HttpBodyReader *>(context);
    return fetch_conn_write(r->connection, buf, len);
}

int http_body_close(void *context)
{
    HttpBodyReader *r = static_cast<HttpBodyReader *>(context);
    FetchConn *c = r->connection;
    if (connection_reusable(r)) {
        // Requests switch Nagle's algorithm off while they wait for the
        // answer; an idle connection in the cache gets it back.
        int off = 0;
        setsockopt(c->socket_fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
        fetch_cache_store(c, fetch_close);
    } else {
        fetch_close(c);
    }
    free(r->data);
    free(r);
    return 0;
}

FetchStream *http_body_open(FetchConn *conn, int chunked, int reuse, int64_t length)
{
    HttpBodyReader *r = static_cast<HttpBodyReader *>(calloc(1, sizeof *r));
    if (r == nullptr) {
        errno = ENOMEM;
        fetch_set_syserror();
        return nullptr;
    }
    r->connection = conn;
    r->is_chunked = chunked != 0;
    r->reuse_connection = reuse != 0;
    r->length_left = length;
    FetchStream *stream = fetchStreamOpen(r, http_body_read, http_body_write, http_body_close);
    if (stream == nullptr) {
        errno = ENOMEM;
        fetch_set_syserror();
        free(r);
        return nullptr;
    }
    return stream;
}
}

// Timed reads and writes on a connection, plain or TLS, and the line reader.
//
// A TLS connection's socket is non-blocking once the handshake is done (see
// tls.cpp): OpenSSL then never blocks inside SSL_read or SSL_write, and every
// wait happens here in poll, bounded by fetchTimeout when one is set.
#include "net/io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fetch/error.h"
#include "fetch/result.h"

namespace orvfetch {

namespace {

// Returns the deadline of a call that starts now.
timeval deadline_from_now()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    tv.tv_sec += fetchTimeout;
    return tv;
}

bool earlier(const timeval &a, const timeval &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// The bound of one read or write on conn: fetchTimeout from now, or the
// connection's step deadline if that comes first.  Returns NULL when
// neither is set (wait without bound).
const timeval *call_deadline(const FetchConn *conn, timeval *storage)
{
    const timeval *bound = nullptr;
    if (fetchTimeout != 0) {
        *storage = deadline_from_now();
        bound = storage;
    }
    if (conn->has_deadline && (bound == nullptr || earlier(conn->deadline, *bound))) {
        *storage = conn->deadline;
        bound = storage;
    }
    return bound;
}

// The failure of the system call that just failed.
Status last_errno() { return Status::from_errno(errno); }

// Waits until fd reports one of events, as fetch_poll_wait does.
Status wait_fd(int fd, short events, const timeval *deadline)
{
    pollfd pfd{fd, events, 0};
    return fetch_poll_wait(&pfd, 1, deadline);
}

// Maps a failed TLS call's errno: a socket failure keeps its own errno (a
// reset reads as a reset), anything else from OpenSSL becomes EIO.
void set_tls_errno(int ssl_error)
{
    if (!(ssl_error == SSL_ERROR_SYSCALL && errno != 0))
        errno = EIO;
    ERR_clear_error();
}

Result<size_t> tls_read(FetchConn *conn, void *buf, size_t len, const timeval *deadline)
{
    SSL *ssl = conn->tls_handle;
    for (;;) {
        short events = static_cast<short>(conn->wait_events);
        // Bytes OpenSSL already holds (decrypted, or read ahead and not yet
        // decrypted) need no wait; otherwise a timed read waits for the
        // socket so that the time-out bounds it.
        if (events == 0 && deadline != nullptr && !SSL_has_pending(ssl))
            events = POLLIN;
        if (events != 0) {
            if (Status waited = wait_fd(conn->socket_fd, events, deadline); !waited.ok())
                return waited;
        }

        ERR_clear_error();
        errno = 0;
        size_t got = 0;
        if (SSL_read_ex(ssl, buf, len, &got) == 1) {
            conn->wait_events = 0;
            return got;
        }
        int err = SSL_get_error(ssl, 0);
        switch (err) {
        case SSL_ERROR_ZERO_RETURN: // the peer's close_notify: end of stream
            conn->wait_events = 0;
            return size_t(0);
        case SSL_ERROR_WANT_READ:
            conn->wait_events = POLLIN;
            continue;
        case SSL_ERROR_WANT_WRITE:
            conn->wait_events = POLLOUT;
            continue;
        default:
            if (err == SSL_ERROR_SYSCALL && errno == EINTR && fetchRestartCalls) {
                ERR_clear_error();
                continue;
            }
            set_tls_errno(err);
            return last_errno();
        }
    }
}

// One read of the socket or TLS, bounded as call_deadline says.
Result<size_t> read_socket(FetchConn *conn, void *buf, size_t len)
{
    timeval storage;
    const timeval *bound = call_deadline(conn, &storage);
    if (conn->tls_handle != nullptr)
        return tls_read(conn, buf, len, bound);

    for (;;) {
        if (bound != nullptr && conn->wait_events != 0) {
            if (Status waited = wait_fd(conn->socket_fd, static_cast<short>(conn->wait_events), bound);
                !waited.ok())
                return waited;
        }
        ssize_t n = read(conn->socket_fd, buf, len);
        if (n >= 0)
            return size_t(n);
        if (!(errno == EINTR && fetchRestartCalls))
            return last_errno();
    }
}

} // namespace

Status fetch_poll_wait(struct pollfd *fds, size_t count, const struct timeval *deadline)
{
    for (;;) {
        int timeout_ms = -1;
        if (deadline != nullptr) {
            timeout_ms = fetch_remaining_ms(deadline);
            if (timeout_ms < 0)
                return Status::from_errno(ETIMEDOUT);
        }
        int n = poll(fds, static_cast<nfds_t>(count), timeout_ms);
        if (n > 0)
            return {};
        // n == 0: the time ran out; the next pass finds the deadline passed.
        if (n < 0 && !(errno == EINTR && fetchRestartCalls))
            return last_errno();
    }
}

int fetch_remaining_ms(const struct timeval *deadline)
{
    timeval now;
    gettimeofday(&now, nullptr);
    long long ms = static_cast<long long>(deadline->tv_sec - now.tv_sec) * 1000 +
                   static_cast<long long>(deadline->tv_usec - now.tv_usec) / 1000;
    // A huge fetchTimeout must not wrap around into a passed deadline.
    if (ms > INT_MAX)
        return INT_MAX;
    if (ms < INT_MIN)
        return INT_MIN;
    return static_cast<int>(ms);
}

Result<size_t> fetch_conn_read(FetchConn *conn, void *buf, size_t len)
{
    if (len == 0)
        return size_t(0);
    if (conn->pending_len != 0) {
        size_t n = len < conn->pending_len ? len : conn->pending_len;
        memcpy(buf, conn->pending, n);
        conn->pending += n;
        conn->pending_len -= n;
        return n;
    }
    return read_socket(conn, buf, len);
}

Status fetch_conn_getline(FetchConn *conn)
{
    if (conn->read_buf == nullptr) {
        conn->read_buf = static_cast<char *>(malloc(FETCH_LINE_INITIAL));
        if (conn->read_buf == nullptr)
            return Status::from_errno(ENOMEM);
        conn->read_cap = FETCH_LINE_INITIAL;
        conn->pending = conn->read_buf;
        conn->pending_len = 0;
    }
    // The line is read where it lies in the buffer.  Bytes move only when
    // the unread tail reaches the buffer's end: then the partial line goes
    // to the front, and the buffer grows only when that is not enough.
    size_t scanned = 0;
    for (;;) {
        char *start = conn->pending;
        if (auto *nl = static_cast<char *>(memchr(start + scanned, '\n', conn->pending_len - scanned))) {
            *nl = '\0';
            conn->line = start;
            conn->line_len = static_cast<size_t>(nl - start);
            conn->line_at_eof = 0;
            conn->pending = nl + 1;
            conn->pending_len -= conn->line_len + 1;
            return {};
        }
        scanned = conn->pending_len;
        if (scanned > FETCH_LINE_MAX)
            return Status::from_errno(EMSGSIZE);

        size_t offset = static_cast<size_t>(start - conn->read_buf);
        // One byte stays free for the NUL of a last line without newline.
        if (offset + scanned + 1 >= conn->read_cap) {
            if (offset != 0) {
                memmove(conn->read_buf, start, scanned);
                conn->pending = conn->read_buf;
            } else {
                size_t cap = conn->read_cap * 2 > FETCH_LINE_MAX + 2 ? FETCH_LINE_MAX + 2 : conn->read_cap * 2;
                auto *grown = static_cast<char *>(realloc(conn->read_buf, cap));
                if (grown == nullptr)
                    return Status::from_errno(ENOMEM);
                conn->read_buf = grown;
                conn->read_cap = cap;
                conn->pending = grown;
            }
            continue;
        }
        char *end = conn->pending + scanned;
        Result<size_t> got = read_socket(conn, end, conn->read_cap - offset - scanned - 1);
        if (!got.ok())
            return got.status();
        size_t n = got.value();
        if (n == 0) {
            // End of stream: whatever arrived is the last line.
            *end = '\0';
            conn->line = conn->pending;
            conn->line_len = scanned;
            conn->line_at_eof = 1;
            conn->pending = end;
            conn->pending_len = 0;
            return {};
        }
        conn->pending_len += n;
    }
}

Status fetch_conn_write(FetchConn *conn, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    size_t left = len;
    timeval storage;
    const timeval *bound = call_deadline(conn, &storage);
    // Once the socket was reported writable, the call writes without waiting
    // until the kernel (or OpenSSL) reports that it would block.
    bool ready = bound == nullptr;
    short events = POLLOUT;

    while (left > 0) {
        if (!ready) {
            if (Status waited = wait_fd(conn->socket_fd, events, bound); !waited.ok())
                return waited;
            ready = true;
        }
        errno = 0;
        ssize_t n;
        if (conn->tls_handle != nullptr) {
            ERR_clear_error();
            size_t put = 0;
            if (SSL_write_ex(conn->tls_handle, p, left, &put) == 1) {
                n = static_cast<ssize_t>(put);
            } else {
                int err = SSL_get_error(conn->tls_handle, 0);
                if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
                    // The same bytes are offered again after the wait, as
                    // OpenSSL requires.
                    events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
                    ready = false;
                    continue;
                }
                if (err == SSL_ERROR_ZERO_RETURN) {
                    n = 0;
                } else {
                    if (!(err == SSL_ERROR_SYSCALL && errno == EINTR))
                        set_tls_errno(err);
                    n = -1;
                }
            }
        } else {
            // With a time-out in force the send must not block beyond it:
            // a full socket buffer sends us back to the wait.
            n = send(conn->socket_fd, p, left, MSG_NOSIGNAL | (bound != nullptr ? MSG_DONTWAIT : 0));
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && bound != nullptr) {
                events = POLLOUT;
                ready = false;
                continue;
            }
        }
        if (n == 0)
            return Status::from_errno(EPIPE);
        if (n < 0) {
            if (errno == EINTR && fetchRestartCalls)
                continue;
            return last_errno();
        }
        p += n;
        left -= static_cast<size_t>(n);
        events = POLLOUT;
    }
    return {};
}

void fetch_conn_set_deadline(FetchConn *conn)
{
    conn->has_deadline = fetchTimeout != 0;
    if (conn->has_deadline)
        conn->deadline = deadline_from_now();
}

void fetch_conn_clear_deadline(FetchConn *conn) { conn->has_deadline = 0; }

bool fetch_conn_is_quiet(FetchConn *conn)
{
    if (conn->pending_len != 0)
        return false;
    // SSL_pending counts decrypted bytes only.  With read-ahead a whole
    // record can sit in OpenSSL's buffer undecrypted after the response
    // that came in the same segment, where neither SSL_pending nor the
    // socket sees it; SSL_has_pending does.
    if (conn->tls_handle != nullptr && (SSL_pending(conn->tls_handle) > 0 || SSL_has_pending(conn->tls_handle)))
        return false;
    int saved = errno;
    char byte;
    ssize_t n = recv(conn->socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    bool quiet = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    errno = saved;
    return quiet;
}

Status fetch_conn_printf(FetchConn *conn, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return Status::from_errno(ENOMEM);
    Status written = fetch_conn_write(conn, text, static_cast<size_t>(n));
    free(text);
    return written;
}

} // namespace orvfetch

extern "C" {

int fetchTimeout = 0;
int fetchRestartCalls = 1;

} // extern "C"

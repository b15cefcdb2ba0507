// SPDX-License-Identifier: MIT
// Timed reads and writes on a connection, plain or TLS, and the line reader.
//
// A TLS connection's socket is non-blocking once the handshake is done (see
// tls.cpp): OpenSSL then never blocks inside SSL_read or SSL_write, and every
// wait happens here in poll, bounded by fetchTimeout when one is set.
#include "net/io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "fetch/error.h"
#include "fetch/result.h"

namespace orvfetch {

namespace {

// Interrupting the waits.  fetchInterrupt raises a flag and writes a byte
// into a pipe whose read end every wait polls beside its own descriptors:
// a wait already asleep, in any thread, wakes at once, and the byte stays
// until fetchInterruptClear drains it, so every later wait wakes too.  The
// flag covers the steps between waits.  The pipe is made when the library
// is loaded (never in fetchInterrupt, which may run in a signal handler),
// so that no call opens descriptors it does not close.
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};

enum WakeState { kWakeNone, kWakeReady, kWakeFailed };
std::atomic<int> g_wake_state{kWakeNone};
// Held while the pipe is made, and across a fork.
std::mutex g_wake_lock;
bool g_fork_handlers = false; // under g_wake_lock

// Makes the pipe; the caller holds g_wake_lock (or is the only thread).
// errno is kept.
void make_wake_pipe()
{
    int saved = errno;
    int ends[2];
    int state = kWakeFailed;
    if (g_fork_handlers && pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_wake_read.store(ends[0]);
        // Sequentially consistent with the flag: either fetchInterrupt sees
        // this end and writes, or the wait sees its flag.
        g_wake_write.store(ends[1]);
        state = kWakeReady;
    }
    g_wake_state.store(state, std::memory_order_release);
    errno = saved;
}

void wake_lock_before_fork() { g_wake_lock.lock(); }
void wake_unlock_in_parent() { g_wake_lock.unlock(); }

// A child gets a pipe of its own: with the parent's, an interrupt in one
// would end the waits of the other.
void wake_renew_in_child()
{
    if (g_wake_state.load() == kWakeReady) {
        close(g_wake_read.exchange(-1));
        close(g_wake_write.exchange(-1));
    }
    make_wake_pipe();
    g_wake_lock.unlock();
}

// Returns the read end of the wake-up pipe, or -1 when it could not be made
// (the waits then look at the flag every FETCH_INTERRUPT_POLL_MS).  Makes
// it at the first call.  errno is kept.
int wake_fd()
{
    int state = g_wake_state.load(std::memory_order_acquire);
    if (state == kWakeNone) {
        std::lock_guard<std::mutex> hold(g_wake_lock);
        if (g_wake_state.load(std::memory_order_relaxed) == kWakeNone) {
            if (!g_fork_handlers) {
                int saved = errno;
                g_fork_handlers =
                    pthread_atfork(wake_lock_before_fork, wake_unlock_in_parent, wake_renew_in_child) == 0;
                errno = saved;
            }
            make_wake_pipe();
        }
        state = g_wake_state.load(std::memory_order_relaxed);
    }
    return state == kWakeReady ? g_wake_read.load(std::memory_order_relaxed) : -1;
}

// The pipe, made when the library is loaded.
[[maybe_unused]] const int g_wake_made = wake_fd();

// Room for this many descriptors (the wake-up end included) on the stack;
// a wait on more allocates.
constexpr size_t kPollStackMax = 8;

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
        if (Status stop = fetch_check_interrupt(); !stop.ok())
            return stop;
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

    // A timed read waits first, so that a passed deadline fails it even
    // with data waiting.  The read itself never blocks: with nothing to
    // read, the wait happens in poll, where a time-out or fetchInterrupt
    // can end it.
    bool wait_first = bound != nullptr && conn->wait_events != 0;
    for (;;) {
        if (Status stop = fetch_check_interrupt(); !stop.ok())
            return stop;
        if (wait_first) {
            if (Status waited = wait_fd(conn->socket_fd, POLLIN, bound); !waited.ok())
                return waited;
        }
        ssize_t n = recv(conn->socket_fd, buf, len, MSG_DONTWAIT);
        if (n >= 0)
            return size_t(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_first = true;
            continue;
        }
        if (!(errno == EINTR && fetchRestartCalls))
            return last_errno();
    }
}

} // namespace

bool fetch_interrupted() { return g_interrupted.load(); }

Status fetch_check_interrupt() { return fetch_interrupted() ? Status::from_errno(EINTR) : Status{}; }

Status fetch_poll_wait(struct pollfd *fds, size_t count, const struct timeval *deadline)
{
    // The caller's descriptors, then the wake-up end (-1, which poll
    // skips, when there is no pipe).
    const int wake = wake_fd();
    pollfd stack_set[kPollStackMax];
    std::unique_ptr<pollfd, void (*)(void *)> heap_set(nullptr, free);
    pollfd *set = stack_set;
    if (count + 1 > kPollStackMax) {
        heap_set.reset(static_cast<pollfd *>(malloc((count + 1) * sizeof(pollfd))));
        if (heap_set == nullptr)
            return Status::from_errno(ENOMEM);
        set = heap_set.get();
    }
    if (count != 0)
        memcpy(set, fds, count * sizeof(pollfd));
    set[count] = {wake, POLLIN, 0};

    for (;;) {
        if (Status stop = fetch_check_interrupt(); !stop.ok())
            return stop;
        int timeout_ms = -1;
        if (deadline != nullptr) {
            timeout_ms = fetch_remaining_ms(deadline);
            if (timeout_ms < 0)
                return Status::from_errno(ETIMEDOUT);
        }
        if (wake < 0 && (timeout_ms < 0 || timeout_ms > FETCH_INTERRUPT_POLL_MS))
            timeout_ms = FETCH_INTERRUPT_POLL_MS;
        int n = poll(set, static_cast<nfds_t>(count + 1), timeout_ms);
        if (n > 0) {
            if (set[count].revents != 0)
                return Status::from_errno(EINTR);
            for (size_t i = 0; i < count; i++)
                fds[i].revents = set[i].revents;
            return {};
        }
        // n == 0: the time ran out; the next pass finds the deadline passed
        // (or, without the pipe, looks at the flag again).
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
        if (Status stop = fetch_check_interrupt(); !stop.ok())
            return stop;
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
            // The send never blocks: a full socket buffer sends us back to
            // the wait, where a time-out or fetchInterrupt can end it.
            n = send(conn->socket_fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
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

void fetchInterrupt(void) noexcept
{
    // Only async-signal-safe steps: an atomic store, an atomic load, write.
    int saved = errno;
    orvfetch::g_interrupted.store(true);
    int fd = orvfetch::g_wake_write.load();
    if (fd >= 0) {
        const char byte = 0;
        // A full pipe already wakes every wait.
        [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
    }
    errno = saved;
}

void fetchInterruptClear(void) noexcept
{
    orvfetch::g_interrupted.store(false);
    int fd = orvfetch::g_wake_read.load();
    if (fd < 0)
        return;
    int saved = errno;
    char drain[64];
    while (read(fd, drain, sizeof drain) > 0) {
    }
    errno = saved;
}

} // extern "C"

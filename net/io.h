// SPDX-License-Identifier: MIT
// Timed reads and writes on a connection, plain or TLS, and the line reader.
#pragma once

#include <poll.h>
#include <sys/time.h>

#include "fetch/result.h"
#include "net/conn.h"

namespace orvfetch {

// The longest line fetch_conn_getline accepts, newline excluded.  A peer
// must not be able to make the line buffer grow without bound.
constexpr size_t FETCH_LINE_MAX = 1024 * 1024;

// Initial size of a connection's line buffer.
constexpr size_t FETCH_LINE_INITIAL = 1024;

// Returns the milliseconds left until deadline (negative once it passed).
int fetch_remaining_ms(const struct timeval *deadline);

// The longest a wait sleeps between two looks at the interrupt flag when
// the wake-up pipe could not be made.
constexpr int FETCH_INTERRUPT_POLL_MS = 100;

// Returns true from a call of fetchInterrupt until the next
// fetchInterruptClear.  Lock-free; safe in a signal handler.
bool fetch_interrupted();

// Returns success, or the failure of an interrupted call (EINTR) while
// fetch_interrupted() holds.
Status fetch_check_interrupt();

// The one wait of the library: until one of fds[0..count) reports an
// event it asks for (revents filled), or until deadline (NULL: no bound).
// An interrupted wait goes on while fetchRestartCalls is set; fetchInterrupt
// ends it (and every later one) whatever that setting.  Returns success, or
// the failure: ETIMEDOUT once the deadline passed, EINTR after
// fetchInterrupt or for a signal when calls are not restarted, ENOMEM,
// else poll's own error.
Status fetch_poll_wait(struct pollfd *fds, size_t count, const struct timeval *deadline);

// Reads up to len bytes: read-ahead bytes first (and only those, when any
// are held), else one read of the socket or TLS, waiting at most
// fetchTimeout seconds (and never past the connection's step deadline,
// see fetch_conn_set_deadline).  Returns bytes read, 0 at end of file (for
// TLS: the peer's close_notify), or the failure of a system error: ETIMEDOUT,
// EINTR with fetchRestartCalls 0 or after fetchInterrupt (even with data
// waiting), the socket's own error, EIO for a TLS
// failure such as a stream cut without close_notify.
Result<size_t> fetch_conn_read(FetchConn *conn, void *buf, size_t len);

// Reads one line: conn->line points at it inside the connection's buffer
// (valid until the next line is read), the newline became a NUL, a CR
// before it stays, the length is in conn->line_len; bytes after the newline
// are kept as read-ahead (conn->pending).  The end of the stream ends the
// line.  Returns success, or the failure of the read, out of memory, or of
// a line longer than FETCH_LINE_MAX (errno EMSGSIZE).
Status fetch_conn_getline(FetchConn *conn);

// Writes all len bytes, waiting at most fetchTimeout seconds for the whole
// call.  Returns success, or the failure of a system error (EPIPE or
// ECONNRESET for a departed peer; never a SIGPIPE; EINTR after
// fetchInterrupt).
Status fetch_conn_write(FetchConn *conn, const void *buf, size_t len);

// Bounds every read and write on conn from now on by one deadline,
// fetchTimeout seconds from now, so that a whole step (a response head, a
// CONNECT exchange) cannot last longer however slowly the peer sends.  No
// effect while fetchTimeout is 0.
void fetch_conn_set_deadline(FetchConn *conn);

// Lifts the step deadline.
void fetch_conn_clear_deadline(FetchConn *conn);

// Returns true when nothing waits to be read on conn: no read-ahead of the
// line reader, no TLS bytes held by OpenSSL (decrypted, or records read
// ahead and not yet processed), and the socket neither readable nor at its
// end.  An
// idle keep-alive connection must be quiet; one that is not holds stray
// bytes or was closed by the peer, and must not serve another request.
// Does not block; errno is kept.
bool fetch_conn_is_quiet(FetchConn *conn);

// Formats a text and writes it whole.  Returns success or the failure.
Status fetch_conn_printf(FetchConn *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace orvfetch

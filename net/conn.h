// SPDX-License-Identifier: MIT
// Connection records: default ports, resolve and connect, close.
#pragma once

#include <poll.h>
#include <sys/time.h>

#include <atomic>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "fetch/fetch.h"
#include "fetch/handles.h"
#include "fetch/result.h"

namespace orvfetch {

// Which way a connection leads.  A connection serves only requests that
// would take the same way: a request line and proxy credentials meant for a
// proxy must never reach an origin server, nor the reverse.
enum FetchRouteKind {
    FETCH_ROUTE_DIRECT = 0, // straight to the origin server
    FETCH_ROUTE_PROXY = 1,  // to a proxy that forwards plain http, for any origin
    FETCH_ROUTE_TUNNEL = 2, // through a proxy's CONNECT tunnel to the origin server
};

// The way a request takes: the kind, and the URLs it names (borrowed).
struct FetchRoute {
    FetchRouteKind kind;
    const FetchUrl *target; // the origin server; unused for FETCH_ROUTE_PROXY
    const FetchUrl *proxy;  // the proxy; NULL for FETCH_ROUTE_DIRECT
};

// Returns the default port of a scheme: the services database first, then
// 21/80/443 for ftp/http/https (any case), else 0.
int fetch_scheme_port(const char *scheme);

// Returns the default proxy port of a scheme: ftp 21, http 3128, else 0.
int fetch_proxy_port(const char *scheme);

// Returns a new record that owns socket fd (waiting for POLLIN), or NULL
// when out of memory (no error set; fd stays open).
FetchConnPtr fetch_conn_new(int fd);

// Binds fd to the local address addr of the given family.  Returns success
// or the failure (EADDRNOTAVAIL when addr has no address of that family);
// prints nothing.
Status fetch_bind_local(int fd, int family, const char *addr);

// Connection attempts pending at once, at most.  A name may have any number
// of addresses that never answer; each pending attempt holds a socket.
constexpr size_t FETCH_CONNECT_ATTEMPTS_MAX = 4;

// Seconds a whole connect may last when fetchTimeout is 0 (waiting without
// limit): addresses that never answer must not hold the caller for ever.
constexpr int FETCH_CONNECT_DEADLINE_DEFAULT = 5 * 60;

// The bound of a whole connect while fetchTimeout is 0:
// FETCH_CONNECT_DEADLINE_DEFAULT, unless a test shortened it (atomic, since
// connects in other threads read it).
extern std::atomic<int> fetch_connect_deadline;

// Resolves url->host:url->port (family 0 = any) and connects to one of the
// addresses, bound to $FETCH_BIND_ADDRESS when that is set (only sockets of
// a family that address has are bound; addresses of other families are not
// tried).  The addresses are tried alternating families, the resolver's
// first family first; each next connect starts 250 ms after the one before
// while that one is pending, or at once when it fails, and the first to
// complete wins (the others are closed).  At most FETCH_CONNECT_ATTEMPTS_MAX
// attempts are pending at once: at that limit the next waits for one to
// fail.  The whole connect is bounded by fetchTimeout when that is set, else
// by fetch_connect_deadline.  Returns a new record with a blocking
// socket that owns a copy of url as its origin, or the failure: the
// resolver table, or the errno of the most telling failure (refused before
// unreachable before timed out before local failures).
Result<FetchConnPtr> fetch_conn_open(const FetchUrl *url, int family, int verbose);

} // namespace orvfetch

// One open connection; the public header names it as an opaque type.
// Holds transport state only: the way it leads, the socket, TLS, the line
// reader's read-ahead and the step deadline.  Owns all of them: deleting
// the record frees the TLS objects (no close_notify is sent) and closes the
// socket.  Owned by exactly one party at a time, through a FetchConnPtr:
// whoever opened or took it, a body reader, or the connection cache; so one
// thread at a time uses it.
struct FetchConn {
    // Takes ownership of the socket fd (-1: none).
    explicit FetchConn(int fd) noexcept : socket_fd(fd) {}
    ~FetchConn();
    FetchConn(const FetchConn &) = delete;
    FetchConn &operator=(const FetchConn &) = delete;

    // Frees the TLS objects and closes the socket now.  Returns close's
    // result (0, or -1 with errno set); the record holds no socket after.
    int close_socket() noexcept;

    int socket_fd;
    char *read_buf = nullptr; // line reader's buffer, owned; NULL until the first line
    size_t read_cap = 0;      // allocated size of read_buf
    char *line = nullptr;     // the last line read, NUL-terminated, inside read_buf
    size_t line_len = 0;      // length of that line, without its newline
    int line_at_eof = 0;      // that line was ended by the end of the stream, not a newline
    int wait_events = POLLIN; // poll events to wait for before the next read (0 = read at once)
    char *pending = nullptr;  // first read-ahead byte not yet handed out, inside read_buf
    size_t pending_len = 0;   // number of read-ahead bytes at pending
    struct timeval deadline = {}; // with has_deadline: no read or write waits past it
    int has_deadline = 0;
    SSL *tls_handle = nullptr;      // non-NULL once TLS is started: all I/O goes through it;
                                    // holds the reference to its context
    X509 *tls_peer_cert = nullptr;  // server certificate, verbose starts only
    orvfetch::FetchUrlPtr origin;   // the server spoken to: the proxy's for
                                    // FETCH_ROUTE_PROXY, else the origin server's
    orvfetch::FetchRouteKind route_kind = orvfetch::FETCH_ROUTE_DIRECT; // with origin and via, the cache key
    orvfetch::FetchUrlPtr via;      // the proxy of a tunnel; NULL otherwise
    int family = 0; // address family connected over (AF_INET, AF_INET6); 0 = any, in made-up records
};

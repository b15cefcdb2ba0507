// SPDX-License-Identifier: MIT
// Connection records: default ports, resolve and connect, close.
#include "net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "fetch/error.h"
#include "fetch/handles.h"
#include "fetch/result.h"
#include "fetch/url_internal.h"
#include "net/io.h"

namespace orvfetch {

namespace {

struct PortEntry {
    const char *scheme;
    int port;
};

constexpr PortEntry kSchemePorts[] = {{"ftp", 21}, {"http", 80}, {"https", 443}};
constexpr PortEntry kProxyPorts[] = {{"ftp", 21}, {"http", 3128}};

template <size_t N> int lookup_port(const PortEntry (&table)[N], const char *scheme)
{
    for (const PortEntry &e : table)
        if (strcasecmp(e.scheme, scheme) == 0)
            return e.port;
    return 0;
}

// Room for a decimal port number and its NUL.
constexpr size_t kServiceLen = 10;

// The services database's answers, kept per scheme name for the life of the
// process: asking it opens and parses /etc/services, and the engine asks on
// every request.  The database does not change while a program runs.
// Threads share the answers; port_cache_lock guards them and is held only
// to search or add, never while the database is read.
struct CachedPort {
    char scheme[FETCH_URL_SCHEME_LEN];
    int port;
};
constexpr size_t kPortCacheEntries = 4;
CachedPort port_cache[kPortCacheEntries];
size_t port_cache_used = 0;
std::mutex port_cache_lock;

// Room for one services database entry (its name, aliases and protocol);
// an entry that does not fit is taken as absent.
constexpr size_t kServiceEntryLen = 1024;

// Returns the kept port of scheme, or -1 when none is kept.  Called with
// port_cache_lock held.
int cached_port(const char *scheme)
{
    for (size_t i = 0; i < port_cache_used; i++)
        if (strcmp(port_cache[i].scheme, scheme) == 0)
            return port_cache[i].port;
    return -1;
}

int lookup_service_port(const char *scheme)
{
    servent entry;
    servent *se = nullptr;
    char buf[kServiceEntryLen];
    if (getservbyname_r(scheme, "tcp", &entry, buf, sizeof buf, &se) == 0 && se != nullptr)
        return ntohs(static_cast<uint16_t>(se->s_port));
    return lookup_port(kSchemePorts, scheme);
}

// Time between starting one connection attempt and the next while the
// earlier ones are still pending: a healthy address answers well within it,
// and an address that never answers costs no more than this.
constexpr int kAttemptDelayMs = 250;

// Room for a numeric address with brackets, a colon and a port, for the
// verbose line of each attempt.
constexpr size_t kAddressTextLen = INET6_ADDRSTRLEN + 8;

// When every address fails, the failure reported is the most telling one,
// not whichever came last.  From most to least telling:
//   4  ECONNREFUSED: a host answered, and nothing listens on that port;
//   3  no route (host or network unreachable or down): the network said no;
//   2  ETIMEDOUT: nothing answered before the deadline;
//   1  anything else: local trouble with the socket, the bind address,
//      descriptors or memory, which says nothing about the server.
// Among failures of equal rank the first one seen is kept.
int failure_rank(int err)
{
    switch (err) {
    case ECONNREFUSED:
        return 4;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        return 3;
    case ETIMEDOUT:
        return 2;
    default:
        return 1;
    }
}

void keep_most_telling(int *kept, int err)
{
    if (*kept == 0 || failure_rank(err) > failure_rank(*kept))
        *kept = err;
}

// Bit of an address family in a family mask.
unsigned family_bit(int family) { return family == AF_INET ? 1u : family == AF_INET6 ? 2u : 4u; }

// Returns the families the local address text resolves to, as a mask of
// family_bit values; 0 when it resolves to nothing.
unsigned bind_families(const char *addr)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(addr, nullptr, &hints, &res) != 0)
        return 0;
    unsigned mask = 0;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next)
        mask |= family_bit(ai->ai_family);
    freeaddrinfo(res);
    return mask;
}

// Fills out with the addresses of res whose family bit is in families, in
// the order they are tried: the resolver's first family first, then the
// families taking turns, each in the resolver's order.  Returns how many.
size_t order_addresses(const addrinfo *res, unsigned families, const addrinfo **out)
{
    int first = res->ai_family;
    const addrinfo *lead = res, *other = res;
    size_t n = 0;
    bool lead_turn = true;
    for (;;) {
        while (lead != nullptr && lead->ai_family != first)
            lead = lead->ai_next;
        while (other != nullptr && other->ai_family == first)
            other = other->ai_next;
        if (lead == nullptr && other == nullptr)
            return n;
        const addrinfo **pick = (lead_turn && lead != nullptr) || other == nullptr ? &lead : &other;
        if ((family_bit((*pick)->ai_family) & families) != 0)
            out[n++] = *pick;
        *pick = (*pick)->ai_next;
        lead_turn = !lead_turn;
    }
}

void describe_address(const addrinfo *ai, char *buf, size_t len)
{
    char host[INET6_ADDRSTRLEN] = "?";
    char port[kServiceLen] = "?";
    getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    snprintf(buf, len, ai->ai_family == AF_INET6 ? "[%s]:%s" : "%s:%s", host, port);
}

// Returns whether a connect that ended with err got through the handshake.
// A reset (or a reset after the peer's close) can only come after it: the
// connect itself succeeded, and the next read or write on the socket finds
// the connection closed, just as it would had the reset come a moment later.
bool handshake_done(int err) { return err == 0 || err == ECONNRESET || err == EPIPE; }

// Sets the socket's send time-out (which also bounds a blocking connect) to
// ms milliseconds; 0 waits without bound.  Returns success or the failure.
Status set_send_timeout(int fd, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return Status::from_errno(errno);
    return {};
}

// Tells, in verbose mode, that the bind address could not be used.
void warn_bind(const char *bind_addr, int verbose)
{
    if (verbose)
        fetch_warn("failed to bind to '%s'", bind_addr);
}

// Starts a connect to ai, bound to bind_addr when that is set.  With wait_ms
// above 0 the connect waits up to that long for the handshake (on loopback
// and nearby hosts it is done before connect returns, and a peer that resets
// at once is seen the way a plain blocking connect sees it); with 0 it
// returns at once.
// Returns the socket with *pending false when connected, true when the
// connect goes on in the background (also after a signal, when calls are
// restarted); or the failure of a system error (EINTR: a signal and no
// restarts).  A failed bind also prints the bind warning in verbose mode.
Result<int> start_attempt(const addrinfo *ai, const char *bind_addr, int verbose, int wait_ms, bool *pending)
{
    if (verbose) {
        char text[kAddressTextLen];
        describe_address(ai, text, sizeof text);
        fetch_warn("trying %s", text);
    }
    // Close-on-exec: a connection must not outlive an exec in a program
    // that spawns children.
    int type = ai->ai_socktype | SOCK_CLOEXEC | (wait_ms > 0 ? 0 : SOCK_NONBLOCK);
    int fd = socket(ai->ai_family, type, ai->ai_protocol);
    if (fd < 0)
        return Status::from_errno(errno);
    if (bind_addr != nullptr) {
        if (Status bound = fetch_bind_local(fd, ai->ai_family, bind_addr); !bound.ok()) {
            warn_bind(bind_addr, verbose);
            close(fd);
            return bound;
        }
    }
    int err = 0;
    if (wait_ms > 0) {
        if (Status set = set_send_timeout(fd, wait_ms); !set.ok())
            err = set.sys_errno();
    }
    if (err == 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0)
        err = errno;
    if (handshake_done(err)) {
        *pending = false;
        return fd;
    }
    // A connect that ran out of time or was interrupted goes on in the
    // background.
    if (err == EINPROGRESS || (err == EINTR && fetchRestartCalls)) {
        *pending = true;
        return fd;
    }
    close(fd);
    return Status::from_errno(err);
}

// Returns the moment ms milliseconds from now.
timeval moment_after(long long ms)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    long long usec = tv.tv_usec + ms % 1000 * 1000;
    tv.tv_sec += static_cast<time_t>(ms / 1000 + (usec < 0 ? -1 : usec >= 1000000 ? 1 : 0));
    tv.tv_usec = static_cast<suseconds_t>((usec + 1000000) % 1000000);
    return tv;
}

// Races connects to the addresses order[0..n): the first starts at once,
// each next one kAttemptDelayMs after the one before while earlier ones are
// pending, or at once when one fails; while FETCH_CONNECT_ATTEMPTS_MAX are
// pending, the next waits until one of them fails.  The first connect to
// complete wins and every other socket is closed.  The whole race ends
// after fetchTimeout seconds, or fetch_connect_deadline seconds when
// fetchTimeout is 0 (a negative value ends it before it starts).
// socks has room for n entries: socks[i].fd is the socket of order[i] while
// that attempt is pending, else -1, which poll skips.
// Returns the winner's socket in blocking mode with its family in
// *connected_family, or the failure: the most telling one of the attempts
// (or EINTR when a signal cut the wait short and calls are not restarted,
// or after fetchInterrupt).
Result<int> race(const addrinfo *const *order, size_t n, pollfd *socks, const char *bind_addr, int verbose,
         int *connected_family)
{
    const int limit_s = fetchTimeout != 0 ? fetchTimeout : fetch_connect_deadline.load();
    const timeval deadline = moment_after(limit_s * 1000LL);
    timeval next_start = moment_after(0);
    size_t started = 0, pending = 0;
    int winner = -1, failure = 0, stop_err = 0;

    while (winner < 0 && stop_err == 0) {
        // An interrupted call starts no connect: a connect that completes
        // at once would otherwise slip past the wait that sees it.
        if (fetch_interrupted()) {
            stop_err = EINTR;
            break;
        }
        if (fetch_remaining_ms(&deadline) < 0) {
            keep_most_telling(&failure, ETIMEDOUT);
            break;
        }
        const bool may_start = started < n && pending < FETCH_CONNECT_ATTEMPTS_MAX;
        if (may_start && (pending == 0 || fetch_remaining_ms(&next_start) <= 0)) {
            // Alone, an attempt waits inside connect until its turn is over
            // (or the deadline comes); beside pending ones it must not wait.
            int wait_ms = 0;
            if (pending == 0)
                wait_ms = std::clamp(fetch_remaining_ms(&deadline), 1, kAttemptDelayMs);
            next_start = moment_after(kAttemptDelayMs);
            bool in_progress = false;
            Result<int> fd = start_attempt(order[started], bind_addr, verbose, wait_ms, &in_progress);
            socks[started++] = {-1, POLLOUT, 0};
            if (!fd.ok() && fd.status().sys_errno() == EINTR) {
                stop_err = EINTR;
            } else if (!fd.ok()) {
                keep_most_telling(&failure, fd.status().sys_errno());
                next_start = moment_after(0);
            } else if (!in_progress) {
                winner = fd.value();
                *connected_family = order[started - 1]->ai_family;
            } else {
                socks[started - 1].fd = fd.value();
                pending++;
            }
            continue;
        }
        if (pending == 0)
            break; // every address was tried and failed

        // At the limit of pending attempts only a result or the deadline
        // ends the wait.
        const timeval *until = may_start && fetch_remaining_ms(&next_start) < fetch_remaining_ms(&deadline)
                                   ? &next_start
                                   : &deadline;
        if (Status waited = fetch_poll_wait(socks, started, until); !waited.ok()) {
            if (waited.sys_errno() != ETIMEDOUT)
                stop_err = waited.sys_errno();
            continue;
        }
        for (size_t i = 0; i < started && winner < 0; i++) {
            if (socks[i].fd < 0 || socks[i].revents == 0)
                continue;
            int so_error = 0;
            socklen_t len = sizeof so_error;
            if (getsockopt(socks[i].fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
                so_error = errno;
            if (handshake_done(so_error)) {
                winner = socks[i].fd;
                *connected_family = order[i]->ai_family;
            } else {
                keep_most_telling(&failure, so_error);
                close(socks[i].fd);
                next_start = moment_after(0);
            }
            socks[i].fd = -1;
            pending--;
        }
    }

    for (size_t i = 0; i < started; i++)
        if (socks[i].fd >= 0)
            close(socks[i].fd);
    if (winner >= 0) {
        // The socket goes back to blocking mode; each read and write of
        // the library asks not to block and waits in poll itself.
        int flags = fcntl(winner, F_GETFL);
        Status blocking = flags >= 0 && fcntl(winner, F_SETFL, flags & ~O_NONBLOCK) == 0
                              ? set_send_timeout(winner, 0)
                              : Status::from_errno(errno);
        if (blocking.ok())
            return winner;
        stop_err = blocking.sys_errno();
        close(winner);
    }
    return Status::from_errno(stop_err != 0 ? stop_err : failure);
}

// Connects to one of the resolved addresses res, bound to bind_addr (NULL:
// none), which binds only sockets of its own families: an address of a
// family it has no form of is not tried.  Returns a blocking socket, or the
// failure (EADDRNOTAVAIL, after the bind warning in verbose mode, when no
// address is of a family the bind address has).  The socket's family goes
// to *connected_family.
Result<int> race_connect(const addrinfo *res, const char *bind_addr, int verbose, int *connected_family)
{
    unsigned families = bind_addr != nullptr ? bind_families(bind_addr) : ~0u;
    size_t count = 0;
    for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next)
        count++;
    auto *order = static_cast<const addrinfo **>(calloc(count, sizeof(addrinfo *)));
    auto *socks = static_cast<pollfd *>(calloc(count, sizeof(pollfd)));
    Result<int> fd = Status::from_errno(ENOMEM);
    if (order != nullptr && socks != nullptr) {
        if (size_t n = order_addresses(res, families, order); n == 0) {
            warn_bind(bind_addr, verbose);
            fd = Status::from_errno(EADDRNOTAVAIL);
        } else {
            fd = race(order, n, socks, bind_addr, verbose, connected_family);
        }
    }
    free(order);
    free(socks);
    return fd;
}

} // namespace

std::atomic<int> fetch_connect_deadline{FETCH_CONNECT_DEADLINE_DEFAULT};

int fetch_scheme_port(const char *scheme)
{
    size_t len = strnlen(scheme, FETCH_URL_SCHEME_LEN);
    if (len == FETCH_URL_SCHEME_LEN) // a name no URL record holds: not kept
        return lookup_service_port(scheme);
    {
        std::lock_guard<std::mutex> lock(port_cache_lock);
        if (int kept = cached_port(scheme); kept >= 0)
            return kept;
    }
    int port = lookup_service_port(scheme);
    std::lock_guard<std::mutex> lock(port_cache_lock);
    // Another thread may have added it meanwhile.
    if (cached_port(scheme) < 0 && port_cache_used < kPortCacheEntries) {
        CachedPort &entry = port_cache[port_cache_used++];
        memcpy(entry.scheme, scheme, len + 1);
        entry.port = port;
    }
    return port;
}

int fetch_proxy_port(const char *scheme) { return lookup_port(kProxyPorts, scheme); }

FetchConnPtr fetch_conn_new(int fd) { return FetchConnPtr(new (std::nothrow) FetchConn(fd)); }

void FetchConnDelete::operator()(FetchConn *c) const noexcept { delete c; }

Status fetch_bind_local(int fd, int family, const char *addr)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int gai = getaddrinfo(addr, nullptr, &hints, &res);
    if (gai != 0) // a meaningful system error for the caller's report
        return Status::from_errno(gai == EAI_SYSTEM ? errno : EADDRNOTAVAIL);
    int err = EADDRNOTAVAIL;
    for (addrinfo *ai = res; ai != nullptr && err != 0; ai = ai->ai_next)
        err = bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    freeaddrinfo(res);
    if (err != 0)
        return Status::from_errno(err);
    return {};
}

Result<FetchConnPtr> fetch_conn_open(const FetchUrl *url, int family, int verbose)
{
    if (verbose)
        fetch_warn("looking up %s", url->host);

    char service[kServiceLen];
    snprintf(service, sizeof service, "%d", url->port);

    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int gai = getaddrinfo(url->host, service, &hints, &res);
    if (gai != 0)
        return Status::from_table(resolver_errors, gai);

    const char *bind_addr = getenv("FETCH_BIND_ADDRESS");
    if (bind_addr != nullptr && *bind_addr == '\0')
        bind_addr = nullptr;

    if (verbose)
        fetch_warn(strchr(url->host, ':') != nullptr ? "connecting to [%s]:%d" : "connecting to %s:%d", url->host,
                   url->port);

    int connected_family = 0;
    Result<int> fd = race_connect(res, bind_addr, verbose, &connected_family);
    freeaddrinfo(res);
    if (!fd.ok())
        return fd.status();
    FetchConnPtr conn = fetch_conn_new(fd.value());
    if (conn == nullptr) {
        close(fd.value());
        return Status::from_errno(ENOMEM);
    }
    Result<FetchUrlPtr> origin = url_copy(url);
    if (!origin.ok())
        return origin.status();
    conn->origin = origin.take();
    // The family actually connected over, so that the cache never hands a
    // connection opened for any family to a request that asks for the other.
    conn->family = connected_family;
    return conn;
}

} // namespace orvfetch

FetchConn::~FetchConn()
{
    int err = errno;
    close_socket();
    free(read_buf);
    errno = err;
}

int FetchConn::close_socket() noexcept
{
    // No close_notify is sent: the TLS objects are freed (which writes
    // nothing and leaves the descriptor open) and the socket is closed.
    SSL_free(tls_handle);
    tls_handle = nullptr;
    X509_free(tls_peer_cert);
    tls_peer_cert = nullptr;
    if (socket_fd < 0)
        return 0;
    int rc = close(socket_fd);
    socket_fd = -1;
    return rc;
}

extern "C" {

int fetch_close(FetchConn *conn) noexcept
{
    if (conn == nullptr) {
        errno = EBADF;
        return -1;
    }
    int rc = conn->close_socket();
    int err = errno;
    delete conn;
    errno = err;
    return rc;
}

} // extern "C"

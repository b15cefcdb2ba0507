// Connection records: default ports, resolve and connect, close.
#include "net/conn.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fetch/error.h"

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
struct CachedPort {
    char scheme[FETCH_URL_SCHEME_LEN];
    int port;
};
constexpr size_t kPortCacheEntries = 4;
CachedPort port_cache[kPortCacheEntries];
size_t port_cache_used = 0;

int lookup_service_port(const char *scheme)
{
    if (const servent *se = getservbyname(scheme, "tcp"))
        return ntohs(static_cast<uint16_t>(se->s_port));
    return lookup_port(kSchemePorts, scheme);
}

} // namespace

extern "C" {

int fetch_scheme_port(const char *scheme)
{
    size_t len = strnlen(scheme, FETCH_URL_SCHEME_LEN);
    if (len == FETCH_URL_SCHEME_LEN) // a name no URL record holds: not kept
        return lookup_service_port(scheme);
    for (size_t i = 0; i < port_cache_used; i++)
        if (strcmp(port_cache[i].scheme, scheme) == 0)
            return port_cache[i].port;
    int port = lookup_service_port(scheme);
    if (port_cache_used < kPortCacheEntries) {
        CachedPort &entry = port_cache[port_cache_used++];
        memcpy(entry.scheme, scheme, len + 1);
        entry.port = port;
    }
    return port;
}

int fetch_proxy_port(const char *scheme) { return lookup_port(kProxyPorts, scheme); }

FetchConn *fetch_conn_new(int fd)
{
    auto *conn = static_cast<FetchConn *>(calloc(1, sizeof(FetchConn)));
    if (conn == nullptr)
        return nullptr;
    conn->socket_fd = fd;
    conn->wait_events = POLLIN;
    return conn;
}

int fetch_bind_local(int fd, int family, const char *addr)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int gai = getaddrinfo(addr, nullptr, &hints, &res);
    if (gai != 0) {
        // Leave a meaningful errno for the caller's error report.
        if (gai != EAI_SYSTEM)
            errno = EADDRNOTAVAIL;
        return -1;
    }
    int rc = -1;
    for (addrinfo *ai = res; ai != nullptr && rc != 0; ai = ai->ai_next)
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            rc = 0;
    freeaddrinfo(res);
    return rc;
}

FetchConn *fetch_conn_open(const FetchUrl *url, int family, int verbose)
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
    if (gai != 0) {
        fetch_set_error(resolver_errors, gai);
        return nullptr;
    }

    const char *bind_addr = getenv("FETCH_BIND_ADDRESS");
    if (bind_addr != nullptr && *bind_addr == '\0')
        bind_addr = nullptr;

    if (verbose)
        fetch_warn("connecting to %s:%d", url->host, url->port);

    int fd = -1;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        // Close-on-exec: a connection must not outlive an exec in a program
        // that spawns children.
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        if (bind_addr != nullptr && fetch_bind_local(fd, ai->ai_family, bind_addr) != 0) {
            int err = errno;
            fetch_warn("failed to bind to '%s'", bind_addr);
            close(fd);
            errno = err;
            fd = -1;
            continue;
        }
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            break;
        int err = errno;
        close(fd);
        errno = err;
        fd = -1;
    }
    int err = errno;
    freeaddrinfo(res);
    errno = err;

    if (fd < 0) {
        fetch_set_syserror();
        return nullptr;
    }
    FetchConn *conn = fetch_conn_new(fd);
    if (conn == nullptr) {
        errno = ENOMEM;
        fetch_set_syserror();
        close(fd);
        return nullptr;
    }
    conn->origin = fetchUrlCopy(url);
    conn->family = family;
    return conn;
}

int fetch_close(FetchConn *conn)
{
    if (conn == nullptr) {
        errno = EBADF;
        return -1;
    }
    // No close_notify is sent: the TLS objects are freed (which writes
    // nothing and leaves the descriptor open) and the socket is closed.
    SSL_free(conn->tls_handle);
    SSL_CTX_free(conn->tls_context);
    X509_free(conn->tls_peer_cert);
    int rc = close(conn->socket_fd);
    int err = errno;
    fetchUrlFree(conn->origin);
    fetchUrlFree(conn->via);
    free(conn->read_buf);
    free(conn);
    errno = err;
    return rc;
}
}

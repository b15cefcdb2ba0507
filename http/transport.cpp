// SPDX-License-Identifier: MIT
// Connections for HTTP requests: the pool, connect, CONNECT tunnel, TLS,
// and the rule for keeping a connection.
#include "http/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "fetch/error.h"
#include "fetch/host.h"
#include "fetch/url_internal.h"
#include "http/proxy_env.h"
#include "http/reply_head.h"
#include "http/request_head.h"
#include "net/cache.h"
#include "net/io.h"
#include "net/tls.h"

namespace orvfetch {

namespace {

constexpr char kDataAfterConnectText[] = "Proxy sent data after its CONNECT reply";

// Asks the proxy for a tunnel to url's host and port, with the proxy's
// credentials when it has any, and reads its reply.  Returns success, or
// the failure: the proxy's refusal (its status: 407 "Proxy Authentication
// Required" when it wants credentials), 999 "Protocol error" for a reply
// that is not HTTP, the read's failure, or out of memory.
Status open_tunnel(FetchConn *conn, const FetchUrl *url, const FetchUrl *proxy, const char *proxy_auth_param)
{
    char target[FETCH_HOST_PORT_SIZE];
    fetch_host_port(url->host, url->port, target, sizeof target);
    // One write for the whole request: one segment, one system call.
    HttpHeadBuffer head;
    bool ok = head.add("CONNECT %s HTTP/1.1\r\nHost: %s\r\n", target, target);
    if (ok && http_proxy_has_auth(proxy, proxy_auth_param))
        ok = head.add_line(http_proxy_auth_line(proxy, proxy_auth_param));
    ok = ok && head.add("\r\n");
    if (!ok)
        return Status::from_errno(ENOMEM);
    // The exchange as a whole is bounded, like a response head.
    fetch_conn_set_deadline(conn);
    // A failed write shows as a failed read of the reply.
    (void)head.send(conn);
    HttpHeaderReader reply(conn);
    int version = 11;
    Result<int> status = http_read_status(&reply, &version);
    if (!status.ok())
        return status.status();
    if (status.value() < 200 || status.value() > 299)
        return Status::from_table(http_errors, status.value());
    for (;;) {
        const char *value = nullptr;
        Result<HttpHeaderKind> kind = http_read_header(&reply, &value);
        if (!kind.ok())
            return kind.status();
        if (kind.value() == HTTP_HEADER_END) {
            fetch_conn_clear_deadline(conn);
            break;
        }
    }
    // The server's TLS handshake is the next thing on the wire.  Bytes the
    // proxy wrote after its reply come from the proxy, not from the server:
    // served before the handshake they would pass for the server's answer.
    if (conn->pending_len != 0)
        return Status::failure(FETCH_E_PROTO, kDataAfterConnectText);
    return {};
}

} // namespace

Result<FetchConnPtr> http_transport_open(const FetchUrl *url, const FetchUrl *proxy, const char *proxy_auth_param,
                                         const HttpFlags &flags, bool *cached)
{
    *cached = false;
    const int verbose = flags.verbose;
    const int family = flags.family;

    bool tls = strcasecmp(url->scheme, "https") == 0;
    FetchRoute route{proxy == nullptr ? FETCH_ROUTE_DIRECT : tls ? FETCH_ROUTE_TUNNEL : FETCH_ROUTE_PROXY,
                     url, proxy};
    if (FetchConnPtr idle = fetch_cache_take(&route, family)) {
        *cached = true;
        return idle;
    }
    Result<FetchConnPtr> opened = fetch_conn_open(proxy != nullptr ? proxy : url, family, verbose);
    if (!opened.ok())
        return opened;
    FetchConnPtr conn = opened.take();
    conn->route_kind = route.kind;

    if (!tls)
        return conn;
    if (proxy != nullptr) {
        if (Status tunnel = open_tunnel(conn.get(), url, proxy, proxy_auth_param); !tunnel.ok())
            return tunnel;
        // The tunnel ends at url's server: the record names that server,
        // and the proxy it runs through, so that the pool hands it only to
        // requests for the same server through the same proxy.
        Result<FetchUrlPtr> target = url_copy(url);
        if (!target.ok())
            return target.status();
        conn->via = std::move(conn->origin);
        conn->origin = target.take();
    }
    // TLS starts on a connection with nothing read ahead, or those bytes
    // would pass for the server's.
    if (conn->pending_len != 0)
        return Status::failure(FETCH_E_PROTO, kDataAfterConnectText);
    if (Status started = fetch_tls_start(conn.get(), url, verbose); !started.ok())
        return started;
    return conn;
}

void http_transport_return(FetchConnPtr &&conn, bool reply_allows, bool body_done)
{
    FetchConnPtr done = std::move(conn);
    if (done == nullptr || !reply_allows || !body_done)
        return;
    // Bytes nobody asked for, or a peer that closed, leave the connection
    // in an unknown place; a connection verified against trust that was
    // replaced since must not be trusted again.
    if (!fetch_conn_is_quiet(done.get()) || !fetch_tls_is_current(done.get()))
        return;
    // Requests switch Nagle's algorithm off while they wait for the answer;
    // an idle connection in the pool gets it back.
    int off = 0;
    setsockopt(done->socket_fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
    fetch_cache_store(std::move(done));
}

} // namespace orvfetch

// The process-wide cache of idle connections.
#include "net/cache.h"

#include <climits>
#include <cstring>

#include "net/io.h"
#include "net/tls.h"

namespace orvfetch {

namespace {

FetchConn *idle_conns = nullptr; // newest first, linked through next_idle
int cache_max_total = 0;         // 0 disables the cache
int cache_max_per_host = 0;

bool same_host(const FetchConn *a, const FetchConn *b) { return strcmp(a->origin->host, b->origin->host) == 0; }

bool same_server(const FetchUrl *a, const FetchUrl *b)
{
    return a->port == b->port && strcmp(a->scheme, b->scheme) == 0 && strcmp(a->host, b->host) == 0 &&
           strcmp(a->user, b->user) == 0 && strcmp(a->password, b->password) == 0;
}

bool matches(const FetchConn *conn, const FetchRoute *route, int family)
{
    if (conn->route_kind != route->kind)
        return false;
    const FetchUrl *spoken_to = route->kind == FETCH_ROUTE_PROXY ? route->proxy : route->target;
    if (!same_server(conn->origin, spoken_to))
        return false;
    if (route->kind == FETCH_ROUTE_TUNNEL && (conn->via == nullptr || !same_server(conn->via, route->proxy)))
        return false;
    return conn->family == 0 || family == 0 || conn->family == family;
}

} // namespace

FetchConn *fetch_cache_take(const FetchRoute *route, int family)
{
    FetchConn **link = &idle_conns;
    while (FetchConn *conn = *link) {
        if (!matches(conn, route, family)) {
            link = &conn->next_idle;
            continue;
        }
        *link = conn->next_idle;
        // A server may close an idle connection, or (hostile or broken)
        // write to it; either way it cannot carry the next exchange.  Nor
        // can a TLS connection verified against trust that was replaced
        // since it was made.
        if (fetch_conn_is_quiet(conn) && fetch_tls_is_current(conn))
            return conn;
        conn->close_fn(conn);
    }
    return nullptr;
}

void fetch_cache_store(FetchConn *conn, int (*close_fn)(FetchConn *))
{
    if (conn == nullptr)
        return;
    if (conn->origin == nullptr || cache_max_total == 0 || !fetch_conn_is_quiet(conn) ||
        !fetch_tls_is_current(conn)) {
        close_fn(conn);
        return;
    }
    // Walk from the newest entry and drop every entry past the limits, so the
    // oldest go first and room is left for the new record.
    int total = 0, same = 0;
    FetchConn **link = &idle_conns;
    while (FetchConn *entry = *link) {
        bool host_match = same_host(entry, conn);
        total++;
        same += host_match;
        if (total >= cache_max_total || same >= cache_max_per_host) {
            total--;
            same -= host_match;
            *link = entry->next_idle;
            entry->close_fn(entry);
        } else {
            link = &entry->next_idle;
        }
    }
    conn->close_fn = close_fn;
    conn->next_idle = idle_conns;
    idle_conns = conn;
}

} // namespace orvfetch

using namespace orvfetch;

extern "C" {

void fetchCacheSetLimits(int total, int per_host) noexcept
{
    cache_max_total = total < 0 ? INT_MAX : per_host > total ? per_host : total;
    cache_max_per_host = per_host < 0 ? INT_MAX : per_host;
}

void fetchCacheCloseAll(void) noexcept
{
    while (FetchConn *conn = idle_conns) {
        idle_conns = conn->next_idle;
        conn->close_fn(conn);
    }
    fetch_tls_forget();
}

} // extern "C"

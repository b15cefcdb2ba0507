// The process-wide cache of idle connections.
#include "net/cache.h"

#include <climits>
#include <cstring>

#include "net/tls.h"

namespace {

FetchConn *idle_conns = nullptr; // newest first, linked through next_idle
int cache_max_total = 0;         // 0 disables the cache
int cache_max_per_host = 0;

bool same_host(const FetchConn *a, const FetchConn *b) { return strcmp(a->origin->host, b->origin->host) == 0; }

bool matches(const FetchConn *conn, const FetchUrl *url, int family)
{
    const FetchUrl *o = conn->origin;
    return o->port == url->port && strcmp(o->scheme, url->scheme) == 0 && strcmp(o->host, url->host) == 0 &&
           strcmp(o->user, url->user) == 0 && strcmp(o->password, url->password) == 0 &&
           (conn->family == 0 || family == 0 || conn->family == family);
}

} // namespace

extern "C" {

void fetchCacheSetLimits(int total, int per_host)
{
    cache_max_total = total < 0 ? INT_MAX : per_host > total ? per_host : total;
    cache_max_per_host = per_host < 0 ? INT_MAX : per_host;
}

void fetchCacheCloseAll(void)
{
    while (FetchConn *conn = idle_conns) {
        idle_conns = conn->next_idle;
        conn->close_fn(conn);
    }
    fetch_tls_forget();
}

FetchConn *fetch_cache_take(const FetchUrl *url, int family)
{
    for (FetchConn **link = &idle_conns; *link != nullptr; link = &(*link)->next_idle) {
        FetchConn *conn = *link;
        if (matches(conn, url, family)) {
            *link = conn->next_idle;
            return conn;
        }
    }
    return nullptr;
}

void fetch_cache_store(FetchConn *conn, int (*close_fn)(FetchConn *))
{
    if (conn == nullptr)
        return;
    if (conn->origin == nullptr || cache_max_total == 0) {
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
}

// SPDX-License-Identifier: MIT
// The process-wide pool of idle connections, shared by every thread.
//
// One mutex guards the list and the limits.  It is held only to look up,
// insert or remove entries: a connection is checked and closed after it is
// released, so no thread waits on another's network or close.
#include "net/cache.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "net/io.h"
#include "net/tls.h"

namespace orvfetch {

namespace {

std::mutex pool_lock;
std::vector<FetchConnPtr> idle_conns; // oldest first; guarded by pool_lock
int cache_max_total = 0;              // 0 disables the cache; guarded by pool_lock
int cache_max_per_host = 0;

bool same_host(const FetchConn &a, const FetchConn &b) { return strcmp(a.origin->host, b.origin->host) == 0; }

// Same port, scheme, host, user and password: a connection opened for one
// end point serves requests for the other.
bool same_endpoint(const FetchUrl *a, const FetchUrl *b)
{
    return a->port == b->port && strcmp(a->scheme, b->scheme) == 0 && strcmp(a->host, b->host) == 0 &&
           strcmp(a->user, b->user) == 0 && strcmp(a->password, b->password) == 0;
}

bool matches(const FetchConn &conn, const FetchRoute *route, int family)
{
    if (conn.route_kind != route->kind)
        return false;
    const FetchUrl *spoken_to = route->kind == FETCH_ROUTE_PROXY ? route->proxy : route->target;
    if (!same_endpoint(conn.origin.get(), spoken_to))
        return false;
    if (route->kind == FETCH_ROUTE_TUNNEL && (conn.via == nullptr || !same_endpoint(conn.via.get(), route->proxy)))
        return false;
    return conn.family == 0 || family == 0 || conn.family == family;
}

// Removes and returns the newest entry that matches, or NULL.
FetchConnPtr take_match(const FetchRoute *route, int family)
{
    std::lock_guard<std::mutex> hold(pool_lock);
    for (size_t i = idle_conns.size(); i-- > 0;) {
        if (matches(*idle_conns[i], route, family)) {
            FetchConnPtr conn = std::move(idle_conns[i]);
            idle_conns.erase(idle_conns.begin() + static_cast<std::ptrdiff_t>(i));
            return conn;
        }
    }
    return nullptr;
}

} // namespace

FetchConnPtr fetch_cache_take(const FetchRoute *route, int family)
{
    while (FetchConnPtr conn = take_match(route, family)) {
        // A server may close an idle connection, or (hostile or broken)
        // write to it; either way it cannot carry the next exchange.  Nor
        // can a TLS connection verified against trust that was replaced
        // since it was made.  Such a one is closed here, outside the lock.
        if (fetch_conn_is_quiet(conn.get()) && fetch_tls_is_current(conn.get()))
            return conn;
    }
    return nullptr;
}

void fetch_cache_store(FetchConnPtr &&conn)
{
    FetchConnPtr kept = std::move(conn);
    if (kept == nullptr || kept->origin == nullptr)
        return;
    // Entries dropped for the limits; closed when this goes out of scope,
    // after the lock.
    std::vector<FetchConnPtr> dropped;
    std::lock_guard<std::mutex> hold(pool_lock);
    if (cache_max_total == 0)
        return;
    try {
        dropped.reserve(idle_conns.size());
        idle_conns.reserve(idle_conns.size() + 1);
    } catch (const std::bad_alloc &) {
        return; // no room to keep it: closed like a connection the cache refuses
    }
    // Walk from the newest entry and drop every entry past the limits, so the
    // oldest go first and room is left for the new record.
    int total = 0, same = 0;
    for (size_t i = idle_conns.size(); i-- > 0;) {
        bool host_match = same_host(*idle_conns[i], *kept);
        if (total + 1 >= cache_max_total || same + host_match >= cache_max_per_host) {
            dropped.push_back(std::move(idle_conns[i]));
            idle_conns.erase(idle_conns.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        total++;
        same += host_match;
    }
    idle_conns.push_back(std::move(kept));
}

} // namespace orvfetch

using namespace orvfetch;

extern "C" {

void fetchCacheSetLimits(int total, int per_host) noexcept
{
    std::lock_guard<std::mutex> hold(pool_lock);
    cache_max_total = total < 0 ? INT_MAX : per_host > total ? per_host : total;
    cache_max_per_host = per_host < 0 ? INT_MAX : per_host;
}

void fetchCacheCloseAll(void) noexcept
{
    std::vector<FetchConnPtr> all;
    {
        std::lock_guard<std::mutex> hold(pool_lock);
        all.swap(idle_conns);
    }
    all.clear();
    fetch_tls_forget();
}

} // extern "C"

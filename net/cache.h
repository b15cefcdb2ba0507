// The process-wide cache of idle connections.
#pragma once

#include "net/conn.h"

namespace orvfetch {

// Takes out the most recently stored connection that leads the same way as
// route (kind, the server spoken to and, for a tunnel, the proxy: port,
// scheme, host, user and password each) with a compatible family (either
// side 0, or equal) and that is still idle and trusted: a connection the
// server closed, that holds bytes nobody asked for, or whose TLS was
// verified under trust settings that changed since (fetch_tls_is_current),
// is closed instead.  Returns it, or NULL.
FetchConn *fetch_cache_take(const FetchRoute *route, int family);

// Keeps conn for reuse, dropping the oldest entries beyond the limits, or
// closes it with close_fn when it has no origin, the cache is off, bytes
// beyond the last response are waiting on it, or its TLS was verified under
// trust settings that changed since.  Either way the caller no
// longer owns conn.
void fetch_cache_store(FetchConn *conn, int (*close_fn)(FetchConn *));

} // namespace orvfetch

// SPDX-License-Identifier: MIT
// The process-wide pool of idle connections, shared by every thread.
#pragma once

#include "net/conn.h"

namespace orvfetch {

// Takes out the most recently stored connection that leads the same way as
// route (kind, the server spoken to and, for a tunnel, the proxy: port,
// scheme, host, user and password each) with a compatible family (either
// side 0, or equal) and that is still idle and trusted: a connection the
// server closed, that holds bytes nobody asked for, or whose TLS was
// verified under trust settings that changed since (fetch_tls_is_current),
// is closed instead.  The lock is held only while an entry is taken out:
// the checks and the closes happen after it is released.  Returns the
// connection, now the caller's alone, or NULL.
FetchConnPtr fetch_cache_take(const FetchRoute *route, int family);

// Keeps conn for reuse, dropping the oldest entries beyond the limits (read
// once per call), or closes it when it has no origin or the cache is off.
// The caller has checked that conn may carry another exchange (see
// http_transport_return).  Dropped entries are closed after the lock is
// released.  Either way the caller no longer owns conn.
void fetch_cache_store(FetchConnPtr &&conn);

} // namespace orvfetch

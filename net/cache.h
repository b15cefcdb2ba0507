// The process-wide cache of idle connections.
#pragma once

#include "net/conn.h"

extern "C" {

// Takes out the most recently stored connection whose origin has the same
// port, scheme, host, user and password as url and a compatible family
// (either side 0, or equal).  Returns it, or NULL.
FetchConn *fetch_cache_take(const FetchUrl *url, int family);

// Keeps conn for reuse, dropping the oldest entries beyond the limits, or
// closes it with close_fn when it has no origin or the cache is off.
// Either way the caller no longer owns conn.
void fetch_cache_store(FetchConn *conn, int (*close_fn)(FetchConn *));
}

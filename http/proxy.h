// Choosing a proxy and opening the connection for one request.
#pragma once

#include "http/flags.h"
#include "net/conn.h"

extern "C" {

// Returns the proxy for url from $HTTP_PROXY (not read in a CGI program) or
// $http_proxy, honouring $NO_PROXY/$no_proxy and the flag "d"; NULL for none.
// The caller owns the result.
FetchUrl *http_proxy_from_env(const FetchUrl *url, const char *flags);

// Returns 1 when host is excluded from proxying by $NO_PROXY (or $no_proxy).
int fetch_noproxy_match(const char *host);

// Returns a connection ready for the request line: from the cache (*cached
// = 1), or newly opened to the origin or the proxy, tunnelled with CONNECT
// and switched to TLS for https.  NULL with the last error set.
FetchConn *http_open_conn(FetchUrl *url, const FetchUrl *proxy, const HttpFlags &flags, int *cached);
}

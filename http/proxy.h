// Choosing a proxy and opening the connection for one request.
#pragma once

#include "fetch/handles.h"
#include "fetch/result.h"
#include "http/flags.h"
#include "net/conn.h"

namespace orvfetch {

// Returns the proxy for url from $HTTP_PROXY (not read in a CGI program) or
// $http_proxy, honouring $NO_PROXY/$no_proxy and the flag "d"; NULL for
// none, also when the setting is no http URL.
FetchUrlPtr http_proxy_from_env(const FetchUrl *url, const char *flags);

// Returns 1 when host is excluded from proxying by $NO_PROXY (or $no_proxy).
int fetch_noproxy_match(const char *host);

// Returns a connection ready for the request line: from the cache (*cached
// true), or newly opened to the origin or the proxy, tunnelled with CONNECT
// and switched to TLS for https; or the failure of the connect, the tunnel
// or the TLS start.
Result<FetchConnPtr> http_open_conn(FetchUrl *url, const FetchUrl *proxy, const HttpFlags &flags, bool *cached);

} // namespace orvfetch

// SPDX-License-Identifier: MIT
// Connections for HTTP requests: the one place that hands them out and
// takes them back.  Handing out: a kept connection from the pool, else a
// new connect (Happy Eyeballs, see fetch_conn_open), a CONNECT tunnel
// through a proxy, TLS for https.  Taking back: the one rule that decides
// whether a connection may serve another request.
#pragma once

#include "fetch/handles.h"
#include "fetch/result.h"
#include "http/flags.h"
#include "net/conn.h"

namespace orvfetch {

// Returns a connection ready for the request line, now the caller's alone:
// from the pool (*cached true), or newly opened to the origin or the proxy,
// tunnelled with CONNECT (carrying the proxy's credentials, see
// http_proxy_auth_line) and switched to TLS for https; or the failure of
// the connect, the tunnel (the proxy's refusal: a 407 reads "Proxy
// Authentication Required"; 999 "Protocol error" for a reply that is not
// HTTP; FETCH_E_PROTO when the proxy sent bytes after its reply), the TLS
// start, or out of memory.
Result<FetchConnPtr> http_transport_open(const FetchUrl *url, const FetchUrl *proxy, const char *proxy_auth_param,
                                         const HttpFlags &flags, bool *cached);

// Takes back a connection after an exchange.  It is kept in the pool when
// the reply allowed it (reply_allows: keep-alive, a framed body, no sign of
// smuggling), the body was read to its very end (body_done), nothing waits
// on it (no read-ahead, no bytes held by TLS, the socket neither readable
// nor closed) and its TLS was verified under the current trust settings;
// else it is closed.  Either way the caller no longer owns conn.
void http_transport_return(FetchConnPtr &&conn, bool reply_allows, bool body_done);

} // namespace orvfetch

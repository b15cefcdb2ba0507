// SPDX-License-Identifier: MIT
// Switching a connection to TLS.
#pragma once

#include "net/conn.h"

namespace orvfetch {

// Starts TLS on conn for the server url->host: server name indication
// (not for IP literals), certificate chain verified against OpenSSL's
// default trust locations ($SSL_CERT_FILE, $SSL_CERT_DIR), host name or IP
// address checked against the certificate's subjectAltName entries only (a
// Common Name is never taken for a host name).  One client context serves the process (made again when
// those two variables change); a session kept from an earlier connection
// to the same host name and port is offered for resumption.  The socket is
// non-blocking from here on; the handshake waits in poll, bounded as a
// whole by fetchTimeout seconds when that is set.
// Returns success, or the failure: FETCH_E_AUTH
// "<host>: certificate verify failed: <reason>", FETCH_E_PROTO
// "<host>: TLS handshake failed: <reason>" (an alert, a refused protocol
// version, the server closing), FETCH_E_TIMEOUT, the system error of a
// reset, or "<host>: TLS start failed: <reason>".  OpenSSL's error queue is
// printed on standard error in verbose mode only; verbose mode also reports
// the cipher and the certificate's subject and issuer there.  The OpenSSL
// objects stay in conn (its SSL object holds a reference to the context)
// and are freed with the record.  Threads may start connections at once:
// they share the context and the kept sessions under one lock.
Status fetch_tls_start(FetchConn *conn, const FetchUrl *url, int verbose);

// Returns whether conn may carry another exchange under the current trust
// settings: true for a plain connection, and for a TLS one started under the
// process context of the current SSL_CERT_FILE and SSL_CERT_DIR (made here
// when they changed since the last start).  A connection verified against
// trust that was replaced since returns false, as does every TLS connection
// when no context can be made.
bool fetch_tls_is_current(const FetchConn *conn);

// Drops every kept session and the process's reference to the client
// context; the next start makes a new context and a full handshake.
void fetch_tls_forget(void);

} // namespace orvfetch

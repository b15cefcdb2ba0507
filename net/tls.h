// Switching a connection to TLS.
#pragma once

#include "net/conn.h"

extern "C" {

// Starts TLS on conn for the server url->host: server name indication
// (not for IP literals), certificate chain verified against OpenSSL's
// default trust locations ($SSL_CERT_FILE, $SSL_CERT_DIR), host name or IP
// address checked.  Returns 0, or -1 after writing the reason on standard
// error; sets no library error.  The OpenSSL objects stay in conn and are
// released by fetch_close.  After a successful start the socket is
// non-blocking: all further I/O goes through the fetch_conn_* calls.
int fetch_tls_start(FetchConn *conn, const FetchUrl *url, int verbose);
}

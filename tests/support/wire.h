// SPDX-License-Identifier: MIT
// A connection record over a loopback TCP connection whose other end the
// test plays, byte by byte.
#pragma once

#include "fetch/fetch.h"
#include "net/conn.h"
#include "support/tcp_pair.h"

namespace orvtest {

// The record owns the client end of pair and is closed on destruction (a
// test that closed it itself sets conn to nullptr).  Tests derive from it to
// add the checks they need on the test's end.
struct WireBase {
    TcpPair pair;
    FetchConn *conn = orvfetch::fetch_conn_new(pair.take_client()).release();

    WireBase() = default;
    ~WireBase()
    {
        if (conn != nullptr)
            fetch_close(conn);
    }
    WireBase(const WireBase &) = delete;
    WireBase &operator=(const WireBase &) = delete;
};

} // namespace orvtest

// SPDX-License-Identifier: MIT
// Owning handles for the library's records inside C++ code: whoever holds
// one owns the record, and every path out of a scope, failures included,
// releases it with the matching call.
#pragma once

#include <memory>

#include "fetch/fetch.h"

namespace orvfetch {

struct FetchUrlFree {
    void operator()(FetchUrl *u) const { fetchUrlFree(u); }
};
// A URL record, freed with fetchUrlFree.
using FetchUrlPtr = std::unique_ptr<FetchUrl, FetchUrlFree>;

struct FetchConnDelete {
    void operator()(FetchConn *c) const noexcept; // deletes the record (net/conn.cpp)
};
// A connection; deleting it closes its descriptor and frees its TLS state.
// Ownership moves with the pointer (FetchConnPtr&&): to a body reader, to
// the connection cache and back.
using FetchConnPtr = std::unique_ptr<FetchConn, FetchConnDelete>;

struct FetchStreamClose {
    void operator()(FetchStream *s) const { fetchStreamClose(s); }
};
// A stream, closed with fetchStreamClose.
using FetchStreamPtr = std::unique_ptr<FetchStream, FetchStreamClose>;

} // namespace orvfetch

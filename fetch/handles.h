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

struct FetchConnClose {
    void operator()(FetchConn *c) const { fetch_close(c); }
};
// A connection, closed with fetch_close (descriptor and TLS state too).
using FetchConnPtr = std::unique_ptr<FetchConn, FetchConnClose>;

struct FetchStreamClose {
    void operator()(FetchStream *s) const { fetchStreamClose(s); }
};
// A stream, closed with fetchStreamClose.
using FetchStreamPtr = std::unique_ptr<FetchStream, FetchStreamClose>;

} // namespace orvfetch

// Owning pointers for the library's records, so that a test that stops at a
// failed assertion still frees what it made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fetch/fetch.h"

namespace orvtest {

struct UrlFree {
    void operator()(FetchUrl *u) const { fetchUrlFree(u); }
};
// A URL record from fetchUrlMake/fetchUrlParse, freed with fetchUrlFree.
using UrlPtr = std::unique_ptr<FetchUrl, UrlFree>;

struct ConnClose {
    void operator()(FetchConn *c) const { fetch_close(c); }
};
// A connection record, closed (descriptor and TLS state too) with fetch_close.
using ConnPtr = std::unique_ptr<FetchConn, ConnClose>;

struct StreamClose {
    void operator()(FetchStream *s) const { fetchStreamClose(s); }
};
// A stream from one of the fetch calls, closed with fetchStreamClose.
using StreamPtr = std::unique_ptr<FetchStream, StreamClose>;

// A URL list, initialised on construction and freed on destruction, whatever
// the test asserted in between.
struct ScopedUrlList {
    FetchUrlList l;
    ScopedUrlList() { fetchUrlListInit(&l); }
    ~ScopedUrlList() { fetchUrlListFree(&l); }
    ScopedUrlList(const ScopedUrlList &) = delete;
    ScopedUrlList &operator=(const ScopedUrlList &) = delete;

    // The entries' documents, in list order.
    std::vector<std::string> documents() const
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < l.count; i++)
            out.emplace_back(l.entries[i].document);
        return out;
    }
};

} // namespace orvtest

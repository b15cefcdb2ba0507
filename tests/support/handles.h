// SPDX-License-Identifier: MIT
// Owning pointers for the library's records, so that a test that stops at a
// failed assertion still frees what it made: the library's own handles.
#pragma once

#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "fetch/handles.h"

namespace orvtest {

using UrlPtr = orvfetch::FetchUrlPtr;
using ConnPtr = orvfetch::FetchConnPtr;
using StreamPtr = orvfetch::FetchStreamPtr;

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

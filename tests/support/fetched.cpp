// SPDX-License-Identifier: MIT
#include "support/fetched.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/handles.h"
#include "support/streams.h"

namespace orvtest {

namespace {

constexpr char kMarker[] = "not set by the call";

} // namespace

Fetched fetch(FetchUrl *url, const char *flags, FetchUrlInfo *info)
{
    Fetched f;
    fetchLastErrCode = FETCH_E_OK;
    // The marker is written into the library's error string, so f.text shows it whenever neither
    // fetchGet nor a read set an error of its own.
    snprintf(fetchLastErrString, sizeof fetchLastErrString, "%s", kMarker);
    StreamPtr s(fetchGet(url, info, flags));
    // These are copied right after the get and before the drain, so they show what the get wrote
    // into the URL record.
    f.offset = url->offset;
    f.length = url->length;
    if (s) {
        f.opened = true;
        bool failed = true;
        f.body = drain(s.get(), &failed);
        f.clean = !failed;
    }
    // These are read after the drain. They therefore come from the last read when a stream opened,
    // and from fetchGet itself when it did not.
    f.code = fetchLastErrCode;
    f.text = fetchLastErrString;
    return f;
}

Fetched fetch(const std::string &url, const char *flags, FetchUrlInfo *info)
{
    UrlPtr u(fetchUrlParse(url.c_str()));
    if (!u) {
        ADD_FAILURE() << "test URL does not parse: " << url;
        Fetched f;
        f.code = fetchLastErrCode;
        f.text = fetchLastErrString;
        return f;
    }
    return fetch(u.get(), flags, info);
}

} // namespace orvtest

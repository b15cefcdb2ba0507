// SPDX-License-Identifier: MIT
// One get read to its end, with everything a test checks afterwards, and
// nothing left to free when an assertion stops the test.
#pragma once

#include <cstdint>
#include <string>

#include "fetch/fetch.h"

namespace orvtest {

// What one get delivered.
struct Fetched {
    bool opened = false; // the get returned a stream
    std::string body;    // the bytes the stream delivered
    bool clean = false;  // the stream ended with a read of 0, not with an error
    int code = 0;        // the last error after the failed get or the last read
    std::string text;
    int64_t offset = 0;  // the URL record's offset and length after the get
    int64_t length = 0;
};

// Gets url (fetchGet with flags, info filled when given), reads the stream
// to its end in 4096-byte pieces and closes it.  The last error is set to a
// marker first, so that a stale error can never pass for the call's own.
// The caller keeps url, with what the get wrote into it.
Fetched fetch(FetchUrl *url, const char *flags = nullptr, FetchUrlInfo *info = nullptr);

// The same for a URL string, parsed and freed here; a string that does not
// parse is a failure of the test itself (code and text then tell the
// parser's error).
Fetched fetch(const std::string &url, const char *flags = nullptr, FetchUrlInfo *info = nullptr);

} // namespace orvtest

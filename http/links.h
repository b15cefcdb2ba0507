// SPDX-License-Identifier: MIT
// Scanning an HTML page for the double-quoted href values of its a tags.
#pragma once

#include <stddef.h>

#include "fetch/fetch.h"
#include "fetch/result.h"

namespace orvfetch {

enum HttpScanState {
    SCAN_TEXT = 0,
    SCAN_TAG_START = 1,
    SCAN_A_TAG = 2,
    SCAN_A_ATTRIBUTES = 3,
    SCAN_ATTR_H = 4,
    SCAN_ATTR_HR = 5,
    SCAN_ATTR_HRE = 6,
    SCAN_ATTR_HREF = 7,
    SCAN_HREF_EQUALS = 8,
    SCAN_HREF_VALUE = 9,
    SCAN_OTHER_TAG = 10,
    SCAN_OTHER_ATTRIBUTE = 11,
    SCAN_QUOTED_VALUE = 12,
};

struct HttpLinkScanner {
    FetchUrlList *target;  // receives the entries
    const FetchUrl *base;  // the listed URL, borrowed
    HttpScanState state;
    const char *pattern;   // shell pattern entries must match, or NULL
};

// Advances the scanner over buf (len >= 1 bytes, writable).  Returns the
// bytes consumed, 0 when an href value's closing quote is not yet in buf,
// or the out-of-memory failure of adding an entry.
Result<size_t> http_scan_links(HttpLinkScanner *scanner, char *buf, size_t len);

} // namespace orvfetch

// SPDX-License-Identifier: MIT
// Listing the links of an HTML page read from a stream.
#pragma once

#include <functional>

#include "fetch/fetch.h"
#include "fetch/result.h"
#include "http/links.h"

namespace orvfetch {

// Bytes of the page held at once.  An href value must close within this
// many bytes of its start, else that link is skipped.
constexpr size_t HTTP_LIST_WINDOW_SIZE = 8192;

// Most entries one listing may add: far more than a directory holds, few
// enough that the records (each a fixed-size URL record) stay within some
// tens of megabytes.
constexpr size_t HTTP_LIST_MAX_ENTRIES = 100000;

// A source of page bytes: places up to len bytes at buf and returns the
// count, 0 at the end of the page, or the failure of the read.
using HttpPageRead = std::function<Result<size_t>(char *buf, size_t len)>;

// Reads a page to its end and feeds every byte to scanner; an href value
// longer than the window is skipped.  Returns success when the page ended,
// or the failure: the read's, out of memory while adding an entry, or
// FETCH_E_PROTO "Listing has too many entries" for a page with more than
// HTTP_LIST_MAX_ENTRIES links (then none of its entries are kept).  Entries
// found before another failure stay in the scanner's target.
Status http_list_scan(HttpLinkScanner *scanner, const HttpPageRead &read);

} // namespace orvfetch

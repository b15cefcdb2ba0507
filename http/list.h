// Listing the links of an HTML page read from a stream.
#pragma once

#include "fetch/fetch.h"
#include "http/links.h"

extern "C" {

// Bytes of the page held at once.  An href value must close within this
// many bytes of its start, else that link is skipped.
constexpr size_t HTTP_LIST_WINDOW_SIZE = 8192;

// Most entries one listing may add: far more than a directory holds, few
// enough that the records (each a fixed-size URL record) stay within some
// tens of megabytes.
constexpr size_t HTTP_LIST_MAX_ENTRIES = 100000;

// Reads page to its end and feeds every byte to scanner; an href value
// longer than the window is skipped.  Returns 0 when the page ended, -1
// when a read failed (last error set by the stream), an entry could not be
// added (out of memory), or the page held more than HTTP_LIST_MAX_ENTRIES
// links (FETCH_E_PROTO; then none of its entries are kept).  Entries found
// before another failure stay in the scanner's target.  page is neither
// closed nor freed.
int http_list_scan_stream(HttpLinkScanner *scanner, FetchStream *page);
}

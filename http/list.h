// Listing the links of an HTML page read from a stream.
#pragma once

#include "fetch/fetch.h"
#include "http/links.h"

extern "C" {

// Bytes of the page held at once.  An href value must close within this
// many bytes of its start, else the listing ends before it.
constexpr size_t HTTP_LIST_WINDOW_SIZE = 8192;

// Reads page to its end and feeds every byte to scanner.  Returns 0 when
// the page ended (or the window filled with one unfinished value), -1 when
// a read failed (last error set by the stream) or an entry could not be
// added (out of memory).  Entries found before a failure stay in the
// scanner's target.  page is neither closed nor freed.
int http_list_scan_stream(HttpLinkScanner *scanner, FetchStream *page);
}

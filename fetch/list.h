// SPDX-License-Identifier: MIT
// Adding directory entries to URL lists.
#pragma once

#include "fetch/fetch.h"
#include "fetch/result.h"

namespace orvfetch {

// Adds base's document + "/" + name to list.  The name is percent-quoted
// (a "%" too unless pre_quoted).  Names that are empty, hold "/" or are "."
// or ".." are skipped; a pre_quoted name is judged percent-decoded ("%2e"
// is ".").
// Returns success (added or skipped) or the out-of-memory failure (list
// unchanged in count).
Status fetch_list_add_entry(FetchUrlList *list, const FetchUrl *base, const char *name, int pre_quoted);

// Appends copies of src's entries to dst (what fetchUrlListAppend does).
// Returns success, or the out-of-memory failure with dst unchanged in count.
Status url_list_append(FetchUrlList *dst, const FetchUrlList *src);

} // namespace orvfetch

// Adding directory entries to URL lists.
#pragma once

#include "fetch/fetch.h"

extern "C" {

// Adds base's document + "/" + name to list.  The name is percent-quoted
// (a "%" too unless pre_quoted).  Names that are empty, hold "/" or are "."
// or ".." are skipped; a pre_quoted name is judged percent-decoded ("%2e"
// is ".").
// Returns 0 (added or skipped) or -1 (out of memory, last error set, list
// unchanged in count).
int fetch_list_add_entry(FetchUrlList *list, const FetchUrl *base, const char *name,
                         int pre_quoted);
}

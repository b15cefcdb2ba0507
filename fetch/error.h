// SPDX-License-Identifier: MIT
// Error tables: the category and text of each number a layer reports.
#pragma once

#include "fetch/fetch.h"

namespace orvfetch {

// One row of an error table.  A table ends with a row whose number is -1;
// that row's category and text answer every number the table lacks.
struct FetchErrEntry {
    int number;
    int category;
    const char *text;
};

// Numbers set by the URL parser, the URL constructor, the scheme dispatch
// and the checks on a redirect's target.
enum {
    FETCH_URL_MALFORMED = 1,
    FETCH_URL_BAD_SCHEME = 2,
    FETCH_URL_BAD_PORT = 3,
    FETCH_URL_LEAVES_HTTPS = 4, // a redirect from https elsewhere, under "S"
};

extern const FetchErrEntry url_errors[];
extern const FetchErrEntry resolver_errors[];
extern const FetchErrEntry http_errors[];

// The library's own HTTP status for a malformed or inconsistent response.
constexpr int HTTP_PROTOCOL_ERROR = 999;

// Returns the first row of table whose number equals number, else the end row.
const FetchErrEntry *fetch_find_error(const FetchErrEntry *table, int number);

// Writes one printf-formatted line plus a newline to standard error.
void fetch_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Maps an errno value to its error category.
int fetch_errno_category(int err);

} // namespace orvfetch

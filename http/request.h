// SPDX-License-Identifier: MIT
// The HTTP request engine.
#pragma once

#include "fetch/handles.h"
#include "fetch/result.h"
#include "net/conn.h"

namespace orvfetch {

// Runs method ("GET" or "HEAD") on url with redirects, 401 retries,
// restarts and conditional requests, each URL of a redirect chain through
// the proxy the environment names for it (none with the flag "d").
// Returns the body stream, or the failure: the status's own error for a
// final reply that is no success, 304 for a conditional get that found
// nothing newer, 999 "Protocol error" for a malformed reply, or the
// failure of the connection, the environment's values or the URL.
Result<FetchStreamPtr> http_run_request(FetchUrl *url, const char *method, FetchUrlInfo *info,
                                        const char *flags);

// A GET of url (what fetchGetHTTP does).
Result<FetchStreamPtr> http_get(FetchUrl *url, FetchUrlInfo *info, const char *flags);

} // namespace orvfetch

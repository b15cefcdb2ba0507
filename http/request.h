// The HTTP request engine.
#pragma once

#include "net/conn.h"

extern "C" {

// Runs method ("GET" or "HEAD") on url with redirects, 401 retries,
// restarts and conditional requests.  Takes ownership of proxy.  Returns the
// body stream, or NULL with the last error set.
FetchStream *http_run_request(FetchUrl *url, const char *method, FetchUrlInfo *info,
                              FetchUrl *proxy, const char *flags);

}

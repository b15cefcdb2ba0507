// SPDX-License-Identifier: MIT
// The option letters of an HTTP operation, read once where it enters.
#pragma once

#include <sys/socket.h>

#include "fetch/url_internal.h"

namespace orvfetch {

struct HttpFlags {
    bool direct;      // "d": no proxy
    bool one_request; // "A": no redirects, no retry after a 401
    bool verbose;     // "v": diagnostics on standard error
    bool conditional; // "i": If-Modified-Since from the URL's last_modified
    bool stay_https;  // "S": a redirect from https to another scheme is refused
    int family;       // "4": AF_INET, "6": AF_INET6, else AF_UNSPEC (both)

    // Reads flags (NULL for none); a letter counts wherever it stands.
    explicit HttpFlags(const char *flags)
        : direct(fetch_has_flag(flags, 'd')), one_request(fetch_has_flag(flags, 'A')),
          verbose(fetch_has_flag(flags, 'v')), conditional(fetch_has_flag(flags, 'i')),
          stay_https(fetch_has_flag(flags, 'S')),
          family(fetch_has_flag(flags, '4')   ? AF_INET
                 : fetch_has_flag(flags, '6') ? AF_INET6
                                              : AF_UNSPEC)
    {
    }
};

} // namespace orvfetch

// SPDX-License-Identifier: MIT
// Host texts: IP literals, the legacy numeric IPv4 forms, and the
// bracketed form an IPv6 literal takes inside a URL.
#pragma once

#include <cstddef>
#include <string_view>

#include "fetch/fetch.h"

namespace orvfetch {

// Longest dotted quad and its NUL.
constexpr size_t FETCH_IPV4_TEXT_SIZE = 16;

enum FetchNumericHost {
    FETCH_HOST_NAME = 0,       // not every label is a number: a name, used as written
    FETCH_HOST_NUMERIC = 1,    // every label is a number: *out holds the dotted quad
    FETCH_HOST_BAD_NUMBER = -1 // every label is a number, but they make no IPv4 address
};

// Reads host the way the C library's legacy address parser would (labels
// in decimal, octal with a leading 0 or hexadecimal with 0x; fewer than four
// labels fill the low bytes from the last one) when every label is a
// number, so that the caller can use the dotted quad the resolver would
// have connected to anyway.  A single trailing dot is ignored.  Writes out
// only for FETCH_HOST_NUMERIC.
FetchNumericHost fetch_host_numeric_ipv4(std::string_view host, char (&out)[FETCH_IPV4_TEXT_SIZE]);

// Returns true when host is an IPv6 address literal (without brackets).
bool fetch_host_is_ipv6_literal(const char *host);

// Returns true when host needs brackets inside URL text (it holds a colon).
bool fetch_host_needs_brackets(const char *host);

// Returns true when host is an IP address literal of either family
// (without brackets): no name to offer or check as a name.
bool fetch_host_is_ip_literal(const char *host);

// Room for "[" host "]:" port and the NUL.
constexpr size_t FETCH_HOST_PORT_SIZE = FETCH_URL_HOST_LEN + 8;

// Writes host as URL text carries it (an IPv6 literal in brackets), with
// ":port" after it when port is not 0, into out (size bytes, cut short
// when too small).
void fetch_host_port(const char *host, int port, char *out, size_t size);

// Returns true when host may stand as the host of a URL record: at most
// FETCH_URL_HOST_LEN - 1 bytes, and either an IPv6 address literal (without
// brackets and without a zone) or a name of letters, digits, "-", ".", "_"
// and "~".  The empty host passes.  Anything else (a "/", "@", "?", "#",
// "\\", "%", a space, a control byte, a byte above 0x7f, a colon outside an
// IPv6 literal) could be read by a proxy or a resolver as the end of the
// host or as another host, so a record never carries it to the network.
bool fetch_host_valid(std::string_view host);

} // namespace orvfetch

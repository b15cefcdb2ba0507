// SPDX-License-Identifier: MIT
// The proxy a request takes, chosen from the environment.
#pragma once

#include <string_view>

#include "fetch/handles.h"
#include "fetch/result.h"

namespace orvfetch {

// Returns the proxy for url from $HTTP_PROXY (not read in a CGI program) or
// $http_proxy, honouring $NO_PROXY/$no_proxy and the flag "d"; NULL for
// none, also when the setting is no http URL.  Fails only when memory ran
// out while the setting was read: a request must not go direct for that.
Result<FetchUrlPtr> http_proxy_from_env(const FetchUrl *url, const char *flags);

// Returns 1 when host is excluded from proxying by $NO_PROXY (or $no_proxy).
int fetch_noproxy_match(const char *host);

// Returns true when an entry of list (a NO_PROXY value: entries separated by
// commas or blanks) covers host.  Host and entries are compared in a
// canonical form: without one trailing dot, a numeric IPv4 form ("0x7f.1",
// "2130706433") as its dotted quad, an IPv4-mapped IPv6 address
// ("::ffff:127.0.0.1") as the IPv4 address.  A name entry covers the name
// and the names below it, label by label, in any case; an address entry
// covers that address, one with a prefix length ("10.0.0.0/8", "fd00::/8")
// the addresses of the block; "*" covers every host.
bool http_noproxy_list_matches(std::string_view list, std::string_view host);

// Returns true when a request through proxy carries a Proxy-Authorization
// line: the proxy URL has credentials, or env_param (HTTP_PROXY_AUTH,
// "basic:realm:user:password"; NULL when not set) has that form.
bool http_proxy_has_auth(const FetchUrl *proxy, const char *env_param);

// Returns the Proxy-Authorization line for a request through proxy, as a
// heap string the caller frees: from the credentials of the proxy URL, else
// from env_param.  NULL when http_proxy_has_auth is false, or when memory
// ran out.
char *http_proxy_auth_line(const FetchUrl *proxy, const char *env_param);

} // namespace orvfetch

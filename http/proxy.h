// Choosing a proxy and opening the connection for one request.
#pragma once

#include <string_view>

#include "fetch/handles.h"
#include "fetch/result.h"
#include "http/flags.h"
#include "net/conn.h"

namespace orvfetch {

// Returns the proxy for url from $HTTP_PROXY (not read in a CGI program) or
// $http_proxy, honouring $NO_PROXY/$no_proxy and the flag "d"; NULL for
// none, also when the setting is no http URL.
FetchUrlPtr http_proxy_from_env(const FetchUrl *url, const char *flags);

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

// Returns the Proxy-Authorization line for a request through proxy, as a
// heap string the caller frees: from the credentials of the proxy URL, else
// from env_param (HTTP_PROXY_AUTH, "basic:realm:user:password"; NULL when
// not set).  NULL when neither gives one, or when memory ran out.
char *http_proxy_auth_line(const FetchUrl *proxy, const char *env_param);

// Returns a connection ready for the request line: from the cache (*cached
// true), or newly opened to the origin or the proxy, tunnelled with CONNECT
// (carrying the proxy's credentials, see http_proxy_auth_line) and switched
// to TLS for https; or the failure of the connect, the tunnel (a 407 reads
// "Proxy Authentication Required") or the TLS start.
Result<FetchConnPtr> http_open_conn(FetchUrl *url, const FetchUrl *proxy, const char *proxy_auth_param,
                                    const HttpFlags &flags, bool *cached);

} // namespace orvfetch

// SPDX-License-Identifier: MIT
// Resolving a URL reference, such as a redirect's Location, against the URL
// it was found at.
#pragma once

#include "fetch/fetch.h"
#include "fetch/handles.h"
#include "fetch/result.h"

namespace orvfetch {

// Resolves reference against base as RFC 3986 section 5.2 does; the
// fragment is dropped.  A reference with a scheme is parsed as it stands
// (url_parse, so only the schemes it knows, written in lower case); one
// starting with "//" names another server under base's scheme; any other
// keeps base's scheme, user, password, host and port, and its path is
// merged with base's path (a query-only reference keeps base's path, an
// empty one is base itself).  Dot segments are removed from the path of
// every resolved reference, and bytes a document may not hold unquoted
// become "%xx", as url_parse writes them.  Returns a new record owned by the
// caller, or the failure: url_parse's (for a reference with a scheme or an
// authority), url_make's, out of memory.
Result<FetchUrlPtr> url_resolve(const FetchUrl *base, const char *reference);

} // namespace orvfetch

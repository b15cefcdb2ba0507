// SPDX-License-Identifier: MIT
// The check that an answer continues the data held.
#include "download/continuation.h"

namespace orvfetch::download {

Continuation check_continuation(const Held &held, const FetchUrl &answered, const FetchUrlInfo &info)
{
    // With no bytes held (offset 0) any answer starts the file, so its size and date are not
    // compared.
    if (held.offset <= 0)
        return Continuation::fresh;
    // For example, 500 of 500 bytes held with an empty, undated answer: the range at the very end
    // was refused, yet the data is complete.
    const bool at_end = held.offset == held.size && answered.length == 0 && info.mtime == 0;
    if (answered.offset == held.offset && info.size == held.size && (info.mtime == held.mtime || at_end))
        return Continuation::continues;
    // Offset 0 with the same size and date means the server ignored the range and resent the same
    // file.
    if (answered.offset == 0 && info.size == held.size && info.mtime == held.mtime)
        return Continuation::whole_again;
    return Continuation::changed;
}

} // namespace orvfetch::download

// SPDX-License-Identifier: MIT
// The message console.
#include "download/console.h"

#include <cstdarg>

namespace orvfetch::download {

void Console::print(const char *format, ...) const
{
    va_list args;
    va_start(args, format);
    flockfile(out_);
    vfprintf(out_, format, args);
    funlockfile(out_);
    va_end(args);
}

} // namespace orvfetch::download

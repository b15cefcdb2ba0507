// SPDX-License-Identifier: MIT
// Stream objects: a context and three callbacks.
#include <cstdlib>

#include "fetch/fetch.h"
#include "fetch/result.h"

using namespace orvfetch;

extern "C" {

FetchStream *fetchStreamOpen(void *context, FetchStreamReadFn read, FetchStreamWriteFn write,
                             FetchStreamCloseFn close) noexcept
{
    FetchStream *s = static_cast<FetchStream *>(malloc(sizeof *s));
    if (s == nullptr)
        return nullptr;
    *s = FetchStream{context, read, write, close};
    return s;
}

// The callbacks may be the caller's own C++ code: what it throws stops here.

ssize_t fetchStreamRead(FetchStream *stream, void *buf, size_t len) noexcept
{
    if (stream->read == nullptr)
        return -1;
    return guard(ssize_t(-1), [&] { return stream->read(stream->context, buf, len); });
}

ssize_t fetchStreamWrite(FetchStream *stream, const void *buf, size_t len) noexcept
{
    if (stream->write == nullptr)
        return -1;
    return guard(ssize_t(-1), [&] { return stream->write(stream->context, buf, len); });
}

void fetchStreamClose(FetchStream *stream) noexcept
{
    if (stream == nullptr)
        return;
    if (stream->close != nullptr)
        guard([&] { stream->close(stream->context); });
    free(stream);
}

} // extern "C"

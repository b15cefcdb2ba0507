// Stream objects: a context and three callbacks.
#include <cstdlib>

#include "fetch/fetch.h"

namespace orvfetch {

} // namespace orvfetch

extern "C" {

FetchStream *fetchStreamOpen(void *context, FetchStreamReadFn read, FetchStreamWriteFn write,
                             FetchStreamCloseFn close)
{
    FetchStream *s = static_cast<FetchStream *>(malloc(sizeof *s));
    if (s == nullptr)
        return nullptr;
    *s = FetchStream{context, read, write, close};
    return s;
}

ssize_t fetchStreamRead(FetchStream *stream, void *buf, size_t len)
{
    return stream->read != nullptr ? stream->read(stream->context, buf, len) : -1;
}

ssize_t fetchStreamWrite(FetchStream *stream, const void *buf, size_t len)
{
    return stream->write != nullptr ? stream->write(stream->context, buf, len) : -1;
}

void fetchStreamClose(FetchStream *stream)
{
    if (stream == nullptr)
        return;
    if (stream->close != nullptr)
        stream->close(stream->context);
    free(stream);
}

} // extern "C"

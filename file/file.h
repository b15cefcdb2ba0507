// The file scheme: stream callbacks over a descriptor.
#pragma once

#include "fetch/fetch.h"

extern "C" {

// Fills info from fstat of fd (reset to -1/0/0 first).  Returns 0 or -1
// with the last error set.
int fetch_stat_fd(int fd, FetchUrlInfo *info);

// Stream callbacks; the context is a heap-held descriptor.
ssize_t fetch_fd_read(void *context, void *buf, size_t len);
ssize_t fetch_fd_write(void *context, const void *buf, size_t len);
int fetch_fd_close(void *context);
}

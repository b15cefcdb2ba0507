// SPDX-License-Identifier: MIT
// The file scheme: stream callbacks over a descriptor.
#pragma once

#include "fetch/fetch.h"
#include "fetch/result.h"

namespace orvfetch {

// Fills info from fstat of fd (reset to -1/0/0 first).  Returns success or
// the failure of fstat.
Status fetch_stat_fd(int fd, FetchUrlInfo *info);

// Stream callbacks; the context is a heap-held descriptor.  A failed read
// or write publishes its system error as the last error.
ssize_t fetch_fd_read(void *context, void *buf, size_t len) noexcept;
ssize_t fetch_fd_write(void *context, const void *buf, size_t len) noexcept;
int fetch_fd_close(void *context) noexcept;

} // namespace orvfetch

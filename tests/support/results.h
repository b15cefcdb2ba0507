// SPDX-License-Identifier: MIT
// The shapes the public edge returns, for tests that drive the library's
// internal calls: a failure is published as the last error and comes back
// as NULL or -1, so a test reads the category and text the caller of the
// public call would see.
#pragma once

#include <sys/types.h>

#include "fetch/result.h"

namespace orvtest {

// 0, or -1 with the failure published.
inline int last(const orvfetch::Status &status) { return orvfetch::publish(status); }

// The count, or -1 with the failure published.
inline ssize_t last(const orvfetch::Result<size_t> &result)
{
    if (!result.ok())
        return orvtest::last(result.status());
    return static_cast<ssize_t>(result.value());
}

// The value, or -1 with the failure published.
inline int last(const orvfetch::Result<int> &result)
{
    if (!result.ok())
        return orvtest::last(result.status());
    return result.value();
}

// The released handle (the caller owns it), or NULL with the failure
// published.
template <class Ptr> auto last(orvfetch::Result<Ptr> result) { return orvfetch::publish(std::move(result)); }

} // namespace orvtest

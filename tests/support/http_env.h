// SPDX-License-Identifier: MIT
// A test of the HTTP engine must not pick up a proxy, credentials or
// request fields from whoever runs it.
#pragma once

#include <optional>

#include "support/scoped.h"

namespace orvtest {

// Unsets every environment variable the HTTP engine reads while it lives and
// restores them on destruction.  A test that wants one of them set does so
// with its own ScopedEnv made after this (and so undone before it).
struct CleanHttpEnv {
    ScopedEnv proxy{"HTTP_PROXY", std::nullopt};
    ScopedEnv proxy_lc{"http_proxy", std::nullopt};
    ScopedEnv no_proxy{"NO_PROXY", std::nullopt};
    ScopedEnv no_proxy_lc{"no_proxy", std::nullopt};
    ScopedEnv auth{"HTTP_AUTH", std::nullopt};
    ScopedEnv proxy_auth{"HTTP_PROXY_AUTH", std::nullopt};
    ScopedEnv referer{"HTTP_REFERER", std::nullopt};
    ScopedEnv user_agent{"HTTP_USER_AGENT", std::nullopt};
    ScopedEnv cgi{"REQUEST_METHOD", std::nullopt};
};

} // namespace orvtest

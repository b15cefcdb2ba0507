// SPDX-License-Identifier: MIT
// The retry policy: how many attempts, the pauses between them, and which
// failures are worth another attempt.
#pragma once

#include <atomic>

namespace orvfetch::download {

struct RetryPolicy {
    int attempts;      // attempts one download makes before it gives up
    int first_wait_ms; // pause before the second attempt; each later one doubles
};

// The pause after failed attempt number `attempt` (1 for the first), in
// milliseconds: first_wait_ms, doubled for each attempt after the first, at
// most INT_MAX.
int retry_wait_ms(const RetryPolicy &policy, int attempt);

// Whether a failure with the library's error code (fetchLastErrCode) is worth
// another attempt:
//   - retried: the connection was reset, refused or closed early
//     (FETCH_E_ABORT, FETCH_E_DOWN, FETCH_E_NETWORK), a time-out (also a 408
//     or 504 reply), a temporary resolver failure or a 503 (FETCH_E_TEMP),
//     and the other 5xx replies (FETCH_E_SERVER);
//   - final: 4xx replies (FETCH_E_UNAVAIL, FETCH_E_AUTH, FETCH_E_PROTO, ...),
//     certificate and permission failures (FETCH_E_AUTH), an unknown host
//     (FETCH_E_RESOLV), a malformed URL (FETCH_E_URL), and anything else
//     (FETCH_E_UNKNOWN, which also covers 5xx statuses the library has no
//     row for: they cannot be told apart from other unknown failures).
// A read that fails once the body flows is a different matter: whatever
// broke the stream, the bytes already held stay good, so the caller retries
// it regardless.  Local write errors never reach this: they end the download.
bool is_transient(int code);

// Sleeps for ms milliseconds, or until *stop (set by the program's signal
// handler; may be null) is non-zero.
void pause_ms(int ms, const std::atomic<int> *stop);

} // namespace orvfetch::download

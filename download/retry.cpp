// SPDX-License-Identifier: MIT
// The retry policy.
#include "download/retry.h"

#include <cerrno>
#include <climits>
#include <ctime>

#include <fetch/fetch.h>

namespace orvfetch::download {

int retry_wait_ms(const RetryPolicy &policy, int attempt)
{
    int wait = policy.first_wait_ms;
    // Many retries after a long first pause would double past int: the
    // pause stays at the largest instead.
    for (int i = 1; i < attempt && wait > 0; i++)
        wait = wait > INT_MAX / 2 ? INT_MAX : wait * 2;
    return wait;
}

bool is_transient(int code)
{
    switch (code) {
    case FETCH_E_ABORT:
    case FETCH_E_DOWN:
    case FETCH_E_NETWORK:
    case FETCH_E_TIMEOUT:
    case FETCH_E_TEMP:
    case FETCH_E_SERVER:
        return true;
    default:
        return false;
    }
}

void pause_ms(int ms, const std::atomic<int> *stop)
{
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while ((stop == nullptr || stop->load() == 0) && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace orvfetch::download

// SPDX-License-Identifier: MIT
// The pauses between a download's attempts.
#include <gtest/gtest.h>

#include <climits>

#include "download/retry.h"

namespace {

using orvfetch::download::retry_wait_ms;
using orvfetch::download::RetryPolicy;

TEST(RetryWait, DoublesAfterEachFailedAttempt)
{
    const RetryPolicy policy{5, 50};
    EXPECT_EQ(retry_wait_ms(policy, 1), 50);
    EXPECT_EQ(retry_wait_ms(policy, 2), 100);
    EXPECT_EQ(retry_wait_ms(policy, 4), 400);
    EXPECT_EQ(retry_wait_ms(RetryPolicy{5, 0}, 4), 0);
}

// The program allows a hundred retries after pauses of up to an hour: the
// doubling stops at the largest pause instead of overflowing.
TEST(RetryWait, ManyRetriesStayAtTheLargestPause)
{
    const RetryPolicy policy{101, 3600 * 1000};
    int previous = 0;
    for (int attempt = 1; attempt <= 100; attempt++) {
        const int wait = retry_wait_ms(policy, attempt);
        EXPECT_GE(wait, previous) << "attempt " << attempt;
        previous = wait;
    }
    EXPECT_EQ(previous, INT_MAX);
    EXPECT_EQ(retry_wait_ms(RetryPolicy{101, 1000}, 100), INT_MAX);
}

} // namespace

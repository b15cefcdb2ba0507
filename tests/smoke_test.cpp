/*
 * Checks that fetching an ftp URL returns no stream and records a URL error.
 */
#include <gtest/gtest.h>
#include <fetch/fetch.h>

TEST(Smoke, UnknownSchemeIsRefused)
{
    EXPECT_EQ(fetchGetStr("ftp://x/", nullptr, nullptr), nullptr);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_URL);
}

// The wall clock of the platform layer: plat_utc_seconds agrees with the C
// library's time() (UTC by definition) and moves on with it.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/platform.h"

namespace {

TEST(PlatformClockTest, UtcSecondsAgreeWithTheLibraryClock) {
    ASSERT_EQ(plat_test.utc_seconds, &plat_utc_seconds_system);
    int64_t before = (int64_t)time(nullptr);
    int64_t now = plat_utc_seconds();
    int64_t after = (int64_t)time(nullptr);
    EXPECT_GE(now, before - 1);
    EXPECT_LE(now, after + 1);
    EXPECT_GT(now, 1700000000) << "a clock of this century";
}

} // namespace

/*
 * Checks that day and time texts follow the clock's named zone, and that a source in seconds
 * becomes whole milliseconds. Formatting takes its instant as an argument, so one clock here has
 * no source at all.
 */
#include "chat/local_clock.h"

#include <gtest/gtest.h>

namespace vobbin {
namespace {

// 2024-03-11 03:59:00 UTC is 23:59 on 2024-03-10 in New York (EDT, UTC-4).
constexpr int64_t kLateEveningNewYork = 1710129540000;

TEST(LocalClock, DayKeyUsesTheLocalZone) {
  LocalClock newYork = LocalClock::fixed(kLateEveningNewYork, "America/New_York");
  EXPECT_EQ(newYork.dayKey(newYork.nowMs()), "2024-03-10");
  EXPECT_EQ(newYork.timeOfDay(newYork.nowMs()), "23:59");
  LocalClock utc = LocalClock::fixed(kLateEveningNewYork, "UTC");
  EXPECT_EQ(utc.dayKey(utc.nowMs()), "2024-03-11");
}

TEST(LocalClock, TimeOfDayIsTwoDigitTwentyFourHour) {
  // 2024-05-01 01:05 UTC = 09:05 in Shanghai; 13:07 UTC = 21:07.
  LocalClock shanghai{nullptr, "Asia/Shanghai"};
  EXPECT_EQ(shanghai.timeOfDay(1714525500000), "09:05");
  EXPECT_EQ(shanghai.timeOfDay(1714568820000), "21:07");
}

// Truncation goes toward zero: -1.0009 s is -1000.9 ms and gives -1000, where rounding down would
// give -1001.
TEST(LocalClock, NowIsTruncatedMilliseconds) {
  LocalClock clock{[] { return 1.0009; }, "UTC"};
  EXPECT_EQ(clock.nowMs(), 1000);
  LocalClock before{[] { return -1.0009; }, "UTC"};
  EXPECT_EQ(before.nowMs(), -1000);
}

}  // namespace
}  // namespace vobbin

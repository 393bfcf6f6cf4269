#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/timeutil.h"

namespace vobbin {
namespace {

// 2024-03-11 03:59:00 UTC is 23:59 on 2024-03-10 in New York (EDT, UTC-4).
constexpr int64_t kLateEveningNewYork = 1710129540000;

// Sets TZ for the test and puts the old value back.
class ProcessZone {
 public:
  explicit ProcessZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ProcessZone() {
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(DayKey, TheProcessZoneDecidesTheLocalDay) {
  {
    ProcessZone zone("America/New_York");
    EXPECT_EQ(localDayKey(kLateEveningNewYork), "2024-03-10");
    EXPECT_EQ(dayKey(kLateEveningNewYork), "2024-03-10") << "an empty zone is the process's zone";
    EXPECT_EQ(dayKey(kLateEveningNewYork, "UTC"), "2024-03-11");
  }
  ProcessZone utc("UTC");
  EXPECT_EQ(localDayKey(kLateEveningNewYork), "2024-03-11");
  // The last millisecond before midnight stays in its day, also before 1970.
  EXPECT_EQ(localDayKey(-1), "1969-12-31");
  EXPECT_EQ(localDayKey(86'399'999), "1970-01-01");
  EXPECT_EQ(localDayKey(86'400'000), "1970-01-02");
}

}  // namespace
}  // namespace vobbin

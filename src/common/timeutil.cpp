/*
 * Converts time stamps to milliseconds and day keys, and reads the system's wall and monotonic
 * clocks as seconds.
 */
#include "common/timeutil.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace vobbin {

int64_t millisecondsFromSeconds(double seconds) {
  double ms = std::trunc(seconds * 1000.0);
  // Testing the product also catches a finite input that overflows to infinity.
  if (!std::isfinite(ms)) return 0;
  return static_cast<int64_t>(ms);
}

std::string formatDayKey(int year, int month, int day) {
  // Zero padding makes keys of four-digit years sort by date: 2024, 3, 7 gives "2024-03-07".
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
  return buffer;
}

std::string localDayKey(int64_t epochMs) {
  // Whole seconds toward the past, so that the last millisecond of a day stays in it.
  int64_t seconds = epochMs / 1000 - (epochMs % 1000 < 0 ? 1 : 0);
  auto t = static_cast<time_t>(seconds);
  tm local{};
  // An instant whose year does not fit gives an empty key.
  if (localtime_r(&t, &local) == nullptr) return {};
  return formatDayKey(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

double systemWallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double systemUptimeSeconds() {
  timespec ts{};
  // Unaffected by changes to the wall clock, so differences between readings suit measuring
  // intervals.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace vobbin

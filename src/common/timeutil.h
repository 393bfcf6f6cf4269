// Time stamps and local day keys.
#pragma once

#include <cstdint>
#include <string>

namespace vobbin {

// Seconds since 1970 -> milliseconds, truncated toward zero.
int64_t millisecondsFromSeconds(double secondsSince1970);

// "yyyy-MM-dd" of the instant in the Gregorian calendar and the process's
// time zone.
std::string localDayKey(int64_t epochMs);
// The same in the given IANA zone; an empty zone id means the process's
// zone. Named zones need ICU: defined in day_key_icu.cpp (vobbin_common).
std::string dayKey(int64_t epochMs, const std::string& zoneId = {});
// The "yyyy-MM-dd" text of a Gregorian date.
std::string formatDayKey(int year, int month, int day);

// Wall-clock seconds since 1970 of the real system clock.
double systemWallSeconds();
// Monotonic seconds since boot of the real system clock.
double systemUptimeSeconds();

}  // namespace vobbin

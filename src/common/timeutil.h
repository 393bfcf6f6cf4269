// Time stamps and local day keys.
#pragma once

#include <cstdint>
#include <string>

namespace vobbin {

// Seconds since 1970 -> milliseconds, truncated toward zero.
int64_t millisecondsFromSeconds(double secondsSince1970);

// "yyyy-MM-dd" of the instant in the Gregorian calendar and the given IANA
// zone; an empty zone id means the process's default zone.
std::string dayKey(int64_t epochMs, const std::string& zoneId = {});

// Wall-clock seconds since 1970 of the real system clock.
double systemWallSeconds();
// Monotonic seconds since boot of the real system clock.
double systemUptimeSeconds();

}  // namespace vobbin

#include "common/timeutil.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

namespace vobbin {

int64_t millisecondsFromSeconds(double seconds) {
  double ms = std::trunc(seconds * 1000.0);
  if (!std::isfinite(ms)) return 0;
  return static_cast<int64_t>(ms);
}

std::string dayKey(int64_t epochMs, const std::string& zoneId) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::TimeZone> zone(
      zoneId.empty() ? icu::TimeZone::createDefault()
                     : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId)));
  icu::GregorianCalendar calendar(zone.release(), icu::Locale::getRoot(), status);
  if (U_FAILURE(status)) return {};
  // A pure Gregorian calendar: no Julian switch for far-past dates.
  calendar.setGregorianChange(-std::numeric_limits<double>::infinity(), status);
  status = U_ZERO_ERROR;
  calendar.setTime(static_cast<UDate>(epochMs), status);
  int year = calendar.get(UCAL_EXTENDED_YEAR, status);
  int month = calendar.get(UCAL_MONTH, status) + 1;
  int day = calendar.get(UCAL_DATE, status);
  if (U_FAILURE(status)) return {};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
  return buffer;
}

double systemWallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double systemUptimeSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace vobbin

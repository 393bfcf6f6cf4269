// The day key of a named time zone, through ICU's calendar.
#include <limits>
#include <memory>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "common/timeutil.h"

namespace vobbin {

std::string dayKey(int64_t epochMs, const std::string& zoneId) {
  if (zoneId.empty()) return localDayKey(epochMs);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId)));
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
  return formatDayKey(year, month, day);
}

}  // namespace vobbin

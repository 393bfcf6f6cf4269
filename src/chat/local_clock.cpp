/*
 * Supplies the current time and turns instants into local day keys and clock times. A clock is a
 * plain value of a time source and a zone id, and either may be empty to use the system's. The
 * formatting methods take the instant as an argument, so they depend only on the zone.
 */
#include "chat/local_clock.h"

#include <cstdio>
#include <memory>

#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include "common/timeutil.h"

namespace vobbin {

LocalClock LocalClock::system() { return LocalClock{}; }

LocalClock LocalClock::fixed(int64_t epochMs, std::string zoneId) {
  double seconds = static_cast<double>(epochMs) / 1000.0;
  return LocalClock{[seconds] { return seconds; }, std::move(zoneId)};
}

int64_t LocalClock::nowMs() const {
  return millisecondsFromSeconds(wallSeconds ? wallSeconds() : systemWallSeconds());
}

std::string LocalClock::dayKey(int64_t epochMs) const { return vobbin::dayKey(epochMs, zoneId); }

std::string LocalClock::timeOfDay(int64_t epochMs) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::TimeZone> zone(zoneId.empty()
                                          ? icu::TimeZone::createDefault()
                                          : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId)));
  // The calendar takes ownership of the zone, hence the release. Any ICU failure here or below
  // yields "00:00", which callers cannot tell from midnight.
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zone.release(), icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !calendar) return "00:00";
  calendar->setTime(static_cast<UDate>(epochMs), status);
  int hour = calendar->get(UCAL_HOUR_OF_DAY, status);
  int minute = calendar->get(UCAL_MINUTE, status);
  if (U_FAILURE(status)) return "00:00";
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d", hour, minute);
  return buffer;
}

}  // namespace vobbin

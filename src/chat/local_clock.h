// The wall clock and local time zone of the chat memory, passed in as a value
// so that tests can fix "now" and the zone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vobbin {

struct LocalClock {
  // Seconds since 1970; empty means the real system clock.
  std::function<double()> wallSeconds;
  // IANA zone id for day keys and clock times; empty means the process's zone.
  std::string zoneId;

  static LocalClock system();
  // A clock that always reads `epochMs` in `zoneId`.
  static LocalClock fixed(int64_t epochMs, std::string zoneId);

  // Milliseconds since 1970, truncated toward zero.
  int64_t nowMs() const;
  // "yyyy-MM-dd" of the instant in the local zone (Gregorian calendar).
  std::string dayKey(int64_t epochMs) const;
  // "HH:mm" (24-hour) of the instant in the local zone.
  std::string timeOfDay(int64_t epochMs) const;
};

}  // namespace vobbin

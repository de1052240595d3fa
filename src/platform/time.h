// Time: the current time and a moment in local time with its UTC offset.
// Thread-safety: any thread.
#pragma once

#include <cstdint>

namespace korvi::platform {

struct LocalTime {
  int year = 1970, month = 1, day = 1;  // month 1-12
  int hour = 0, minute = 0, second = 0;
  long utcOffset = 0;  // seconds east of UTC
};

// Seconds since 1970 (UTC).
std::int64_t Now();
// `seconds` in the local time zone (in UTC when the zone cannot be read).
LocalTime ToLocal(std::int64_t seconds);

}  // namespace korvi::platform

// Time: the current time, a moment in local time with its UTC offset, and
// the UTC calendar both ways (the same arithmetic on every system, with no
// time zone involved).
// Thread-safety: any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace korvi::platform {

struct LocalTime {
  int year = 1970, month = 1, day = 1;  // month 1-12
  int hour = 0, minute = 0, second = 0;
  int weekday = 4;     // 0 Sunday .. 6 Saturday (1970-01-01 was a Thursday)
  long utcOffset = 0;  // seconds east of UTC
};

// Seconds since 1970 (UTC).
std::int64_t Now();
// `seconds` in the local time zone (in UTC when the zone cannot be read).
LocalTime ToLocal(std::int64_t seconds);
// `seconds` in UTC (utcOffset 0); any value, before 1970 too.
LocalTime ToUtc(std::int64_t seconds);
// The seconds since 1970 of a UTC calendar time (weekday and utcOffset are
// not read); nothing when a field is out of range (month 13, 31 April,
// 24:00:00; a leap second 60 is taken as the next second).
std::optional<std::int64_t> FromUtc(const LocalTime& t);

}  // namespace korvi::platform

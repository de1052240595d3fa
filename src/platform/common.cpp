// The parts of the platform layer that are the same on every system.
#include "platform/error.h"
#include "platform/files.h"
#include "platform/time.h"

namespace korvi::platform {

// The message reads "<op> <path>: <reason>", for example "open notes.txt: " followed by
// ErrorText's text. The reservation adds room for the separators and the reason.
Error SysError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(ErrorText(err));
  return Error{std::move(msg)};
}

// The self check keeps a self-move from closing the handle it would then take back. Otherwise the
// current handle is closed before the other's is taken.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.Release();
  }
  return *this;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the
// well-known era arithmetic: 400-year eras of 146097 days).
namespace {

// Years are counted from March so the leap day falls last. Worked example for 1970-01-01: y=1969,
// era=4, yoe=369, doy=306, doe=135080, giving 584388+135080-719468=0.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                   // [0, 399]
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146097 + doe - 719468;
}

// This inverts DaysFromCivil. For negative z, subtracting 146096 makes the era division round
// down.
void CivilFromDays(std::int64_t z, LocalTime& t) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

}  // namespace

// Division and remainder are floored by hand. For -1, rest becomes 86399 and days becomes -1,
// giving 1969-12-31 23:59:59.
LocalTime ToUtc(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  LocalTime t;
  CivilFromDays(days, t);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  // days%7 lies in -6..6, and adding 11 keeps the sum positive. Day 0 gives 4, so 0 is Sunday; day
  // -1 gives 3.
  t.weekday = static_cast<int>(((days % 7) + 11) % 7);  // day 0 was a Thursday
  t.utcOffset = 0;
  return t;
}

// The month is checked before kDays is indexed. A second of 60 is accepted and counts as the next
// minute's 0. The year is not range-checked.
std::optional<std::int64_t> FromUtc(const LocalTime& t) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.hour < 0 || t.hour > 23 || t.minute < 0 ||
      t.minute > 59 || t.second < 0 || t.second > 60) {
    return std::nullopt;
  }
  const int monthDays = kDays[t.month - 1] + (t.month == 2 && IsLeap(t.year) ? 1 : 0);
  if (t.day > monthDays) return std::nullopt;
  return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

}  // namespace korvi::platform

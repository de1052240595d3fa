// System helpers of the workspace: the length check, directory creation,
// the write locks and the time format.
#include <array>
#include <cstdio>
#include <functional>

#include "platform/path.h"
#include "platform/time.h"
#include "workspace/internal.h"

namespace korvi::workspace::internal {

Result<void> CheckLength(const std::string& abs) {
  if (abs.size() >= platform::kPathMax) return Fail(kErrPathTooLong);
  // Each element within the name limit; the message names the first long
  // one as creating it would.
  for (std::size_t b = 0, e; b < abs.size(); b = e + 1) {
    for (e = b; e < abs.size() && !platform::IsSeparator(abs[e]);) ++e;
    if (e - b > platform::kNameMax)
      return std::unexpected(SysError("mkdir", abs.substr(0, e), platform::kNameTooLong));
  }
  return {};
}

Result<void> MkdirAll(const std::string& path) {
  if (HasNul(path)) return std::unexpected(SysError("mkdir", path, platform::kInvalid));
  if (auto ok = CheckLength(path); !ok) return ok;
  return platform::MakeDirs(path);
}

std::mutex& WriteLock(const std::string& key) {
  // Striped: two paths may share a stripe, which only serialises them.
  static std::array<std::mutex, 257> stripes;
  // Names the file system takes as one (on Windows, apart from case) share
  // a lock.
  return stripes[std::hash<std::string>{}(platform::NameKey(key)) % stripes.size()];
}

namespace {

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string FormatTime(std::int64_t seconds) {
  const platform::LocalTime t = platform::ToLocal(seconds);
  // "YYYY-MM-DDThh:mm:ss", then "Z" or the offset "+hh:mm".
  std::string out;
  const int year = t.year;
  if (year >= 0 && year <= 9999) {
    char buf[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0',
                    'T', '0', '0', ':', '0', '0', ':', '0', '0'};
    Put2(buf, year / 100);
    Put2(buf + 2, year % 100);
    Put2(buf + 5, t.month);
    Put2(buf + 8, t.day);
    Put2(buf + 11, t.hour);
    Put2(buf + 14, t.minute);
    Put2(buf + 17, t.second);
    out.assign(buf, sizeof buf);
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, t.month, t.day, t.hour,
                  t.minute, t.second);
    out = buf;
  }
  if (t.utcOffset == 0) return out + "Z";
  long off = t.utcOffset / 60;  // whole minutes: seconds of the offset are dropped
  char zone[6] = {off < 0 ? '-' : '+', '0', '0', ':', '0', '0'};
  if (off < 0) off = -off;
  Put2(zone + 1, static_cast<int>(off / 60 % 100));
  Put2(zone + 4, static_cast<int>(off % 60));
  return out.append(zone, sizeof zone);
}

}  // namespace korvi::workspace::internal

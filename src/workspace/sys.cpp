// Platform helpers of the workspace: error texts, file information,
// directory creation, the write locks and the time format.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "workspace/internal.h"

namespace korvi::workspace::internal {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (maybe a static string).
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text != nullptr ? std::string(text) : "errno " + std::to_string(err);
}

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error{std::move(msg)};
}

int statPath(const std::string& path, struct stat& st, bool follow) {
  if (hasNul(path)) return EINVAL;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 ? 0 : errno;
}

Result<void> mkdirAll(const std::string& path) {
  struct stat st {};
  if (statPath(path, st, true) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", path, ENOTDIR));
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    std::string parent = path.substr(0, j - 1);
    if (auto made = mkdirAll(parent); !made) return made;
  }
  if (hasNul(path)) return std::unexpected(sysError("mkdir", path, EINVAL));
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    if (statPath(path, st, false) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", path, err));
  }
  return {};
}

std::mutex& writeLock(const std::string& key) {
  // Striped: two paths may share a stripe, which only serialises them.
  static std::array<std::mutex, 257> stripes;
  return stripes[std::hash<std::string>{}(key) % stripes.size()];
}

namespace {

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string formatTime(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) ::gmtime_r(&t, &tm);
  // "YYYY-MM-DDThh:mm:ss", then "Z" or the offset "+hh:mm".
  std::string out;
  const int year = tm.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    char buf[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0',
                    'T', '0', '0', ':', '0', '0', ':', '0', '0'};
    put2(buf, year / 100);
    put2(buf + 2, year % 100);
    put2(buf + 5, tm.tm_mon + 1);
    put2(buf + 8, tm.tm_mday);
    put2(buf + 11, tm.tm_hour);
    put2(buf + 14, tm.tm_min);
    put2(buf + 17, tm.tm_sec);
    out.assign(buf, sizeof buf);
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    out = buf;
  }
  if (tm.tm_gmtoff == 0) return out + "Z";
  long off = tm.tm_gmtoff / 60;  // whole minutes: seconds of the offset are dropped
  char zone[6] = {off < 0 ? '-' : '+', '0', '0', ':', '0', '0'};
  if (off < 0) off = -off;
  put2(zone + 1, static_cast<int>(off / 60 % 100));
  put2(zone + 4, static_cast<int>(off % 60));
  return out.append(zone, sizeof zone);
}

}  // namespace korvi::workspace::internal

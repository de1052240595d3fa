// Platform helpers of the workspace: error texts, file information,
// directory creation, the write locks and the time format.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "platform/fold.h"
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

Result<void> checkLength(const std::string& abs) {
  if (abs.size() >= PATH_MAX) return Fail(kErrPathTooLong);
  // Each element within NAME_MAX; the message names the first long one as
  // creating it would.
  for (std::size_t b = 0, e; b < abs.size(); b = e + 1) {
    e = abs.find('/', b);
    if (e == std::string::npos) e = abs.size();
    if (e - b > NAME_MAX) return std::unexpected(sysError("mkdir", abs.substr(0, e), ENAMETOOLONG));
  }
  return {};
}

Result<void> mkdirAll(const std::string& path) {
  if (hasNul(path)) return std::unexpected(sysError("mkdir", path, EINVAL));
  if (auto ok = checkLength(path); !ok) return ok;
  struct stat st {};
  if (statPath(path, st, true) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", path, ENOTDIR));
  }
  // Element by element from the start, each one opened (links followed)
  // or made relative to its parent's descriptor: no recursion, and the cost
  // grows with the depth, not with its square.
  int dir = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(sysError("mkdir", path, errno));
  Result<void> result;
  for (std::size_t b = 0; b < path.size();) {
    std::size_t e = path.find('/', b);
    if (e == std::string::npos) e = path.size();
    if (e == b) {
      b = e + 1;
      continue;
    }
    const std::string name = path.substr(b, e - b);
    int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int err = next < 0 ? errno : 0;
    if (err == ENOENT) {
      // A dangling link in the way reads "File exists", as mkdir reports it.
      err = ::mkdirat(dir, name.c_str(), 0755) == 0 ? 0 : errno;
      if (err == 0 || err == EEXIST) {
        next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next >= 0)
          err = 0;
        else if (err == 0)
          err = errno;
      }
    }
    if (next < 0) {
      result = std::unexpected(sysError("mkdir", path.substr(0, e), err));
      break;
    }
    ::close(dir);
    dir = next;
    b = e + 1;
  }
  ::close(dir);
  return result;
}

std::mutex& writeLock(const std::string& key) {
  // Striped: two paths may share a stripe, which only serialises them.
  static std::array<std::mutex, 257> stripes;
#if defined(_WIN32)
  // Names that differ only in case are one file on Windows.
  return stripes[std::hash<std::string>{}(platform::FoldOrdinal(key)) % stripes.size()];
#else
  return stripes[std::hash<std::string>{}(key) % stripes.size()];
#endif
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

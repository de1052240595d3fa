// Directory listing: one directory or a whole subtree, hidden names left
// out, links listed but never followed, directories first, then byte order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "workspace/internal.h"
#include "workspace/workspace.h"

namespace korvi::workspace {

namespace {

using internal::sysError;

// An open directory stream; closes it on every path.
class DirStream {
 public:
  explicit DirStream(int fd) : dir_(::fdopendir(fd)) {
    if (dir_ == nullptr) {
      err_ = errno;
      ::close(fd);
    }
  }
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;

  int openError() const { return err_; }
  int fd() const { return ::dirfd(dir_); }

  // The names (without "." and ".."), sorted; errno value on failure.
  int readNames(std::vector<std::string>& names) {
    for (;;) {
      errno = 0;
      const dirent* de = ::readdir(dir_);
      if (de == nullptr) break;
      const char* n = de->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      names.emplace_back(n);
    }
    if (errno != 0) return errno;
    std::sort(names.begin(), names.end());
    return 0;
  }

 private:
  DIR* dir_;
  int err_ = 0;
};

// Formats modification times, remembering the last one: files of one tree
// often share their second.
class TimeText {
 public:
  const std::string& operator()(std::int64_t seconds) {
    if (!valid_ || seconds != seconds_) {
      text_ = internal::formatTime(seconds);
      seconds_ = seconds;
      valid_ = true;
    }
    return text_;
  }

 private:
  bool valid_ = false;
  std::int64_t seconds_ = 0;
  std::string text_;
};

// Collects the visible entries of one open directory (takes `fd`). `abs` is
// its absolute path, `prefix` its workspace path with a trailing "/". When
// `subdirs` is given, the directories met are added to it.
Result<void> collect(int fd, const std::string& abs, const std::string& prefix,
                     std::vector<Entry>& out, TimeText& timeText,
                     std::vector<std::string>* subdirs) {
  DirStream dir(fd);
  if (dir.openError() != 0) return std::unexpected(sysError("fdopendir", abs, dir.openError()));
  std::vector<std::string> names;
  if (int err = dir.readNames(names); err != 0)
    return std::unexpected(sysError("readdirent", abs, err));
  for (std::string& name : names) {
    if (name[0] == '.') continue;  // hidden: not listed, not descended
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry e;
    e.dir = S_ISDIR(st.st_mode);
    e.size = e.dir ? 0 : static_cast<std::int64_t>(st.st_size);
    e.modified = timeText(st.st_mtim.tv_sec);
    e.path.reserve(prefix.size() + name.size());
    e.path.append(prefix).append(name);
    if (e.dir && subdirs != nullptr) subdirs->push_back(name);
    e.name = std::move(name);
    out.push_back(std::move(e));
  }
  return {};
}

// Walks the tree below `abs` in name order. A directory that vanished or
// stopped being a directory since it was seen is left out; any other
// failure ends the walk.
Result<void> walk(int fd, const std::string& abs, const std::string& prefix,
                  std::vector<Entry>& out, TimeText& timeText) {
  std::vector<std::string> subdirs;
  if (auto ok = collect(fd, abs, prefix, out, timeText, &subdirs); !ok) return ok;
  for (const std::string& name : subdirs) {
    std::string childAbs = abs == "/" ? "/" + name : abs + "/" + name;
    int child = ::open(childAbs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;
      return std::unexpected(sysError("open", childAbs, err));
    }
    if (auto ok = walk(child, childAbs, prefix + name + "/", out, timeText); !ok) return ok;
  }
  return {};
}

}  // namespace

Result<Listing> Workspace::List(std::string_view path, bool recursive) const {
  Listing listing;
  listing.path = normalizeRel(path);
  auto abs = resolve(listing.path);
  if (!abs) return std::unexpected(abs.error());
  struct stat st {};
  if (int err = internal::statPath(*abs, st, true); err != 0) {
    if (err == ENOENT) return Fail(kErrNotFound);
    return std::unexpected(sysError("stat", *abs, err));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(listing.path + " 不是目录");

  int fd = ::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", *abs, errno));
  const std::string prefix = listing.path == "/" ? "/" : listing.path + "/";
  TimeText timeText;
  auto ok = recursive ? walk(fd, *abs, prefix, listing.entries, timeText)
                      : collect(fd, *abs, prefix, listing.entries, timeText, nullptr);
  if (!ok) return std::unexpected(ok.error());

  std::sort(listing.entries.begin(), listing.entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.path < b.path;
  });
  return listing;
}

}  // namespace korvi::workspace

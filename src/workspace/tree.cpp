// Tree editing: directory creation, removal of a file or a tree, and
// move/rename inside the root.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "workspace/internal.h"
#include "workspace/workspace.h"

namespace korvi::workspace {

namespace {

using internal::sysError;

bool isDotName(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// Reads the entry names of the open directory `fd` (the descriptor stays
// open); `limit` stops after that many names. Returns 0 or the errno value.
int entryNames(int fd, std::vector<std::string>& names, std::size_t limit) {
  int own = ::dup(fd);
  if (own < 0) return errno;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    int err = errno;
    ::close(own);
    return err;
  }
  int err = 0;
  while (names.size() < limit) {
    errno = 0;
    const dirent* de = ::readdir(dir);
    if (de == nullptr) {
      err = errno;
      break;
    }
    if (!isDotName(de->d_name)) names.emplace_back(de->d_name);
  }
  ::closedir(dir);
  return err;
}

// Removes `name` in the directory `parent` with everything below it,
// without following links. Keeps going after a failure and returns the
// first one; entries that vanish meanwhile are not errors.
Result<void> removeTree(int parent, const std::string& name, const std::string& path) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  int unlinkErr = errno;
  if (unlinkErr != EISDIR && unlinkErr != EPERM && unlinkErr != EACCES)
    return std::unexpected(sysError("remove", path, unlinkErr));
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ENOTDIR || errno == ELOOP)
      return std::unexpected(sysError("remove", path, unlinkErr));
    return std::unexpected(sysError("open", path, errno));
  }
  Result<void> first;
  std::vector<std::string> names;
  if (int err = entryNames(fd, names, SIZE_MAX); err != 0)
    first = std::unexpected(sysError("readdirent", path, err));
  for (const std::string& child : names) {
    auto ok = removeTree(fd, child, path + "/" + child);
    if (!ok && first) first = ok;
  }
  ::close(fd);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first)
    first = std::unexpected(sysError("remove", path, errno));
  return first;
}

Result<void> removeAll(const std::string& abs) {
  const std::string parentDir = internal::dirOf(abs);
  int parent = ::open(parentDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(sysError("open", parentDir, errno));
  }
  auto ok = removeTree(parent, std::string(internal::baseOf(abs)), abs);
  ::close(parent);
  return ok;
}

}  // namespace

Result<void> Workspace::Mkdir(std::string_view path) const {
  std::string p = normalizeRel(path);
  if (p == "/") return Fail("目录名不能为空");
  auto abs = resolve(p);
  if (!abs) return std::unexpected(abs.error());
  struct stat st {};
  if (internal::statPath(*abs, st, true) == 0 && !S_ISDIR(st.st_mode))
    return Fail("同名文件已存在");
  return internal::mkdirAll(*abs);
}

Result<void> Workspace::Delete(std::string_view path, bool recursive) const {
  std::string p = normalizeRel(path);
  if (p == "/") return Fail("不能删除根目录");
  auto abs = resolve(p);
  if (!abs) return std::unexpected(abs.error());
  struct stat st {};
  if (int err = internal::statPath(*abs, st, true); err != 0) {
    if (err == ENOENT) return Fail(kErrNotFound);
    return std::unexpected(sysError("stat", *abs, err));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(abs->c_str()) != 0) return std::unexpected(sysError("remove", *abs, errno));
    return {};
  }
  if (!recursive) {
    int fd = ::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sysError("open", *abs, errno));
    std::vector<std::string> names;
    int err = entryNames(fd, names, 1);
    ::close(fd);
    if (err != 0) return std::unexpected(sysError("readdirent", *abs, err));
    if (!names.empty()) return Fail("目录 " + p + " 非空；如需连同内容删除请设置 recursive=true");
  }
  return removeAll(*abs);
}

Result<void> Workspace::Move(std::string_view from, std::string_view to) const {
  std::string f = normalizeRel(from), t = normalizeRel(to);
  if (f == "/" || t == "/") return Fail("路径不能为空");
  if (internal::baseOf(t).find('.') != std::string_view::npos && !extAllowed(t))
    return Fail(std::string(kErrExtNotAllowed) + "：" + extOf(t));
  auto src = resolve(f);
  if (!src) return std::unexpected(src.error());
  struct stat st {};
  if (internal::statPath(*src, st, true) == ENOENT) return Fail(kErrNotFound);
  auto dst = resolve(t);
  if (!dst) return std::unexpected(dst.error());
  if (dst->size() >= PATH_MAX) return Fail(internal::kErrPathTooLong);
  if (auto made = internal::mkdirAll(internal::dirOf(*dst)); !made) return made;

  const std::string names = *src + " " + *dst;
  if (internal::hasNul(*src) || internal::hasNul(*dst))
    return std::unexpected(sysError("rename", names, EINVAL));
  // An existing directory at the target is never replaced, even an empty one.
  struct stat dstInfo {
  }, srcInfo{};
  if (internal::statPath(*dst, dstInfo, false) == 0 && S_ISDIR(dstInfo.st_mode)) {
    if (int err = internal::statPath(*src, srcInfo, false); err != 0)
      return std::unexpected(sysError("rename", names, err));
    if (dstInfo.st_dev != srcInfo.st_dev || dstInfo.st_ino != srcInfo.st_ino)
      return std::unexpected(sysError("rename", names, EEXIST));
  }
  if (::rename(src->c_str(), dst->c_str()) != 0)
    return std::unexpected(sysError("rename", names, errno));
  return {};
}

}  // namespace korvi::workspace

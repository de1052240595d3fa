// Tree editing: directory creation, removal of a file or a tree, and
// move/rename inside the root.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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

// Removes a tree without recursion and without following links, holding
// one directory open at a time: the walk goes down relative to each
// directory's descriptor and back up through "..", which is checked to be
// the directory it came from. What it keeps is each level's name and its
// subdirectories still to remove, so memory grows with the depth (and the
// width of the directories on the way), never with the length of the path.
class TreeRemover {
 public:
  TreeRemover(int top, std::string abs) : top_(top), abs_(std::move(abs)) {}
  TreeRemover(const TreeRemover&) = delete;
  TreeRemover& operator=(const TreeRemover&) = delete;
  ~TreeRemover() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Removes `name` in the directory `top` with everything below it. Keeps
  // going after a failure and returns the first one; entries that vanish
  // meanwhile are not errors.
  Result<void> Run(const std::string& name) {
    if (::unlinkat(top_, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    const int unlinkErr = errno;
    if (unlinkErr != EISDIR && unlinkErr != EPERM && unlinkErr != EACCES)
      return std::unexpected(sysError("remove", abs_, unlinkErr));
    if (!Enter(top_, name, unlinkErr)) return first_;
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (pending_.size() > f.pendBegin) {
        std::string child = std::move(pending_.back());
        pending_.pop_back();
        Enter(fd_, child, EISDIR);
      } else {
        Leave();
      }
    }
    return first_;
  }

 private:
  struct Frame {
    std::string name;  // the entry in the directory above
    dev_t dev;
    ino_t ino;
    std::size_t pendBegin;  // its subdirectories are pending_[pendBegin, ...)
  };

  // The path of the directory at `depth` (1 is the tree's top), with
  // `child` appended; built for messages only.
  std::string PathOf(std::size_t depth, std::string_view child = {}) const {
    std::string p = abs_;
    for (std::size_t i = 1; i < depth; ++i) p.append("/").append(frames_[i].name);
    if (!child.empty()) p.append("/").append(child);
    return p;
  }
  void Note(Error e) {
    if (first_) first_ = std::unexpected(std::move(e));
  }

  // Opens the directory `name` in `dir` (not a link), makes it the current
  // one and takes its entries: files go at once, subdirectories become
  // pending. False when it cannot be opened (noted unless it vanished).
  bool Enter(int dir, const std::string& name, int unlinkErr) {
    auto shown = [&] { return frames_.empty() ? abs_ : PathOf(frames_.size(), name); };
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOTDIR || errno == ELOOP)
        Note(sysError("remove", shown(), unlinkErr));
      else if (errno != ENOENT)
        Note(sysError("open", shown(), errno));
      return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      Note(sysError("stat", shown(), errno));
      ::close(fd);
      return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    frames_.push_back({name, st.st_dev, st.st_ino, pending_.size()});
    if (int err = ReadEntries(); err != 0)
      Note(sysError("readdirent", PathOf(frames_.size()), err));
    return true;
  }

  // Removes the files of the current directory and queues its
  // subdirectories. Returns 0 or the errno value of reading it.
  int ReadEntries() {
    int own = ::dup(fd_);
    if (own < 0) return errno;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
      int err = errno;
      ::close(own);
      return err;
    }
    int err = 0;
    for (;;) {
      errno = 0;
      const dirent* de = ::readdir(dir);
      if (de == nullptr) {
        err = errno;
        break;
      }
      if (isDotName(de->d_name)) continue;
      if (de->d_type == DT_DIR) {
        pending_.emplace_back(de->d_name);
        continue;
      }
      if (::unlinkat(fd_, de->d_name, 0) == 0 || errno == ENOENT) continue;
      if (errno == EISDIR)
        pending_.emplace_back(de->d_name);
      else
        Note(sysError("remove", PathOf(frames_.size(), de->d_name), errno));
    }
    ::closedir(dir);
    return err;
  }

  // The current directory is done: back to its parent, where it is removed.
  void Leave() {
    int parent = top_;
    if (frames_.size() > 1) {
      parent = ::openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const Frame& above = frames_[frames_.size() - 2];
      struct stat st {};
      if (parent >= 0 &&
          (::fstat(parent, &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino)) {
        // Moved meanwhile: ".." is somewhere else now. The walk stops there
        // and leaves the rest of the tree.
        ::close(parent);
        parent = -1;
        errno = ESTALE;
      }
      if (parent < 0) {
        Note(sysError("open", PathOf(frames_.size() - 1), errno));
        frames_.clear();
        pending_.clear();
        return;
      }
    }
    if (::unlinkat(parent, frames_.back().name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      Note(sysError("remove", PathOf(frames_.size()), errno));
    frames_.pop_back();
    ::close(fd_);
    fd_ = parent == top_ ? -1 : parent;
  }

  const int top_;
  const std::string abs_;
  int fd_ = -1;
  std::vector<Frame> frames_;
  std::vector<std::string> pending_;
  Result<void> first_;
};

Result<void> removeAll(const std::string& abs) {
  const std::string parentDir = internal::dirOf(abs);
  int parent = ::open(parentDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(sysError("open", parentDir, errno));
  }
  auto ok = TreeRemover(parent, abs).Run(std::string(internal::baseOf(abs)));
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
  } else if (::faccessat(AT_FDCWD, dst->c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
             (errno == EACCES || errno == EPERM)) {
    // Replacing a file grants no more than writing it in place would (a
    // link in the way is replaced itself, never what it names).
    return std::unexpected(sysError("rename", names, errno));
  }
  if (::rename(src->c_str(), dst->c_str()) != 0)
    return std::unexpected(sysError("rename", names, errno));
  return {};
}

}  // namespace korvi::workspace

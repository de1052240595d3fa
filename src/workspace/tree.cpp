// Tree editing: directory creation, removal of a file or a tree, and
// move/rename inside the root.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dir.h"
#include "workspace/internal.h"
#include "workspace/workspace.h"

namespace korvi::workspace {

namespace {

using internal::SysError;
using platform::Dir;
using platform::FileInfo;

// Reads the entry names of the open directory `dir`; `limit` stops after
// that many names. Returns 0 or the system's error.
int EntryNames(Dir& dir, std::vector<std::string>& names, std::size_t limit) {
  while (names.size() < limit) {
    std::string_view name;
    bool more = false;
    if (int err = dir.Next(name, more); err != 0) return err;
    if (!more) break;
    names.emplace_back(name);
  }
  return 0;
}

// Removes a tree without recursion and without following links, holding
// one directory open at a time: the walk goes down relative to each open
// directory and back up through "..", which is checked to be the directory
// it came from. What it keeps is each level's name and its subdirectories
// still to remove, so memory grows with the depth (and the width of the
// directories on the way), never with the square of the path's length.
class TreeRemover {
 public:
  TreeRemover(const Dir& top, std::string abs) : top_(top), abs_(std::move(abs)) {}
  TreeRemover(const TreeRemover&) = delete;
  TreeRemover& operator=(const TreeRemover&) = delete;

  // Removes `name` in the directory `top` with everything below it. Keeps
  // going after a failure and returns the first one; entries that vanish
  // meanwhile are not errors.
  Result<void> Run(const std::string& name) {
    const int unlinkErr = top_.Remove(name.c_str(), false);
    if (unlinkErr == 0 || unlinkErr == platform::kNotFound) return {};
    if (unlinkErr != platform::kIsDir && unlinkErr != platform::kPerm &&
        unlinkErr != platform::kAccess)
      return std::unexpected(SysError("remove", abs_, unlinkErr));
    if (!Enter(top_, name, unlinkErr)) return first_;
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (pending_.size() > f.pendBegin) {
        std::string child = std::move(pending_.back());
        pending_.pop_back();
        Enter(cur_, child, platform::kIsDir);
      } else {
        Leave();
      }
    }
    return first_;
  }

 private:
  struct Frame {
    std::string name;  // the entry in the directory above
    std::uint64_t device, inode;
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
  bool Enter(const Dir& dir, const std::string& name, int unlinkErr) {
    auto shown = [&] { return frames_.empty() ? abs_ : PathOf(frames_.size(), name); };
    Dir child;
    if (int err = dir.OpenChild(name.c_str(), true, child); err != 0) {
      if (err == platform::kNotDir || err == platform::kLoop)
        Note(SysError("remove", shown(), unlinkErr));
      else if (err != platform::kNotFound)
        Note(SysError("open", shown(), err));
      return false;
    }
    FileInfo info;
    if (int err = child.Info(info); err != 0) {
      Note(SysError("stat", shown(), err));
      return false;
    }
    cur_ = std::move(child);
    frames_.push_back({name, info.device, info.inode, pending_.size()});
    if (int err = ReadEntries(); err != 0)
      Note(SysError("readdirent", PathOf(frames_.size()), err));
    return true;
  }

  // Removes the files of the current directory and queues its
  // subdirectories. Returns 0 or the system's error of reading it.
  int ReadEntries() {
    for (;;) {
      std::string_view name;
      bool more = false;
      bool isDir = false;
      if (int err = cur_.Next(name, more, &isDir); err != 0) return err;
      if (!more) return 0;
      if (isDir) {
        pending_.emplace_back(name);
        continue;
      }
      // The name is NUL-terminated and stays valid until the next entry.
      const int err = cur_.Remove(name.data(), false);
      if (err == 0 || err == platform::kNotFound) continue;
      if (err == platform::kIsDir)
        pending_.emplace_back(name);
      else
        Note(SysError("remove", PathOf(frames_.size(), name), err));
    }
  }

  // The current directory is done: back to its parent, where it is removed.
  void Leave() {
    Dir parent;
    if (frames_.size() > 1) {
      int err = cur_.OpenChild("..", false, parent);
      const Frame& above = frames_[frames_.size() - 2];
      FileInfo info;
      if (err == 0 && ((err = parent.Info(info)) != 0 || info.device != above.device ||
                       info.inode != above.inode)) {
        // Moved meanwhile: ".." is somewhere else now. The walk stops there
        // and leaves the rest of the tree.
        if (err == 0) err = platform::kStale;
      }
      if (err != 0) {
        Note(SysError("open", PathOf(frames_.size() - 1), err));
        frames_.clear();
        pending_.clear();
        cur_ = Dir();
        return;
      }
    }
    const Dir& in = frames_.size() > 1 ? parent : top_;
    if (int err = in.Remove(frames_.back().name.c_str(), true);
        err != 0 && err != platform::kNotFound)
      Note(SysError("remove", PathOf(frames_.size()), err));
    frames_.pop_back();
    cur_ = std::move(parent);  // not open when back at the top
  }

  const Dir& top_;
  const std::string abs_;
  Dir cur_;
  std::vector<Frame> frames_;
  std::vector<std::string> pending_;
  Result<void> first_;
};

Result<void> RemoveAll(const std::string& abs) {
  const std::string parentDir = internal::DirOf(abs);
  Dir parent;
  if (int err = Dir::Open(parentDir, parent); err != 0) {
    if (err == platform::kNotFound) return {};
    return std::unexpected(SysError("open", parentDir, err));
  }
  return TreeRemover(parent, abs).Run(std::string(internal::BaseOf(abs)));
}

}  // namespace

Result<void> Workspace::Mkdir(std::string_view path) const {
  std::string p = NormalizeRel(path);
  if (p == "/") return Fail("目录名不能为空");
  auto abs = Resolve(p);
  if (!abs) return std::unexpected(abs.error());
  platform::FileInfo info;
  if (platform::Stat(*abs, info, true) == 0 && info.kind != platform::Kind::kDir)
    return Fail("同名文件已存在");
  return internal::MkdirAll(*abs);
}

Result<void> Workspace::Delete(std::string_view path, bool recursive) const {
  std::string p = NormalizeRel(path);
  if (p == "/") return Fail("不能删除根目录");
  auto abs = Resolve(p);
  if (!abs) return std::unexpected(abs.error());
  platform::FileInfo info;
  if (int err = platform::Stat(*abs, info, true); err != 0) {
    if (err == platform::kNotFound) return Fail(kErrNotFound);
    return std::unexpected(SysError("stat", *abs, err));
  }
  if (info.kind != platform::Kind::kDir) {
    if (int err = platform::RemoveFile(*abs); err != 0)
      return std::unexpected(SysError("remove", *abs, err));
    return {};
  }
  if (!recursive) {
    std::vector<std::string> names;
    {
      Dir dir;
      if (int err = Dir::Open(*abs, dir); err != 0)
        return std::unexpected(SysError("open", *abs, err));
      if (int err = EntryNames(dir, names, 1); err != 0)
        return std::unexpected(SysError("readdirent", *abs, err));
    }
    if (!names.empty()) return Fail("目录 " + p + " 非空；如需连同内容删除请设置 recursive=true");
  }
  return RemoveAll(*abs);
}

Result<void> Workspace::Move(std::string_view from, std::string_view to) const {
  std::string f = NormalizeRel(from), t = NormalizeRel(to);
  if (f == "/" || t == "/") return Fail("路径不能为空");
  if (internal::BaseOf(t).find('.') != std::string_view::npos && !ExtAllowed(t))
    return Fail(std::string(kErrExtNotAllowed) + "：" + ExtOf(t));
  auto src = Resolve(f);
  if (!src) return std::unexpected(src.error());
  platform::FileInfo srcInfo, dstInfo;
  if (platform::Stat(*src, srcInfo, true) == platform::kNotFound) return Fail(kErrNotFound);
  auto dst = Resolve(t);
  if (!dst) return std::unexpected(dst.error());
  if (dst->size() >= platform::kPathMax) return Fail(internal::kErrPathTooLong);
  if (auto made = internal::MkdirAll(internal::DirOf(*dst)); !made) return made;

  const std::string names = *src + " " + *dst;
  if (internal::HasNul(*src) || internal::HasNul(*dst))
    return std::unexpected(SysError("rename", names, platform::kInvalid));
  // An existing directory at the target is never replaced, even an empty one.
  if (platform::Stat(*dst, dstInfo, false) == 0 && dstInfo.kind == platform::Kind::kDir) {
    if (int err = platform::Stat(*src, srcInfo, false); err != 0)
      return std::unexpected(SysError("rename", names, err));
    if (dstInfo.device != srcInfo.device || dstInfo.inode != srcInfo.inode)
      return std::unexpected(SysError("rename", names, platform::kExists));
  } else if (int err = platform::CheckWritable(*dst, false); err != 0) {
    // Replacing a file grants no more than writing it in place would (a
    // link in the way is replaced itself, never what it names).
    return std::unexpected(SysError("rename", names, err));
  }
  if (int err = platform::Rename(*src, *dst); err != 0)
    return std::unexpected(SysError("rename", names, err));
  return {};
}

}  // namespace korvi::workspace

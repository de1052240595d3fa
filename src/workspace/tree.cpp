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

// Reads the entry names of the open directory `dir`; `limit` stops after
// that many names. Returns 0 or the system's error.
int entryNames(Dir& dir, std::vector<std::string>& names, std::size_t limit) {
  while (names.size() < limit) {
    std::string_view name;
    bool more = false;
    if (int err = dir.Next(name, more); err != 0) return err;
    if (!more) break;
    names.emplace_back(name);
  }
  return 0;
}

// Removes `name` in the directory `parent` with everything below it,
// without following links. Keeps going after a failure and returns the
// first one; entries that vanish meanwhile are not errors.
Result<void> removeTree(const Dir& parent, const std::string& name, const std::string& path) {
  const int unlinkErr = parent.Remove(name.c_str(), false);
  if (unlinkErr == 0 || unlinkErr == platform::kNotFound) return {};
  if (unlinkErr != platform::kIsDir && unlinkErr != platform::kPerm &&
      unlinkErr != platform::kAccess)
    return std::unexpected(SysError("remove", path, unlinkErr));
  Result<void> first;
  {
    Dir dir;
    if (int err = parent.OpenChild(name.c_str(), true, dir); err != 0) {
      if (err == platform::kNotFound) return {};
      if (err == platform::kNotDir || err == platform::kLoop)
        return std::unexpected(SysError("remove", path, unlinkErr));
      return std::unexpected(SysError("open", path, err));
    }
    std::vector<std::string> names;
    if (int err = entryNames(dir, names, SIZE_MAX); err != 0)
      first = std::unexpected(SysError("readdirent", path, err));
    for (const std::string& child : names) {
      auto ok = removeTree(dir, child, path + "/" + child);
      if (!ok && first) first = ok;
    }
  }
  if (int err = parent.Remove(name.c_str(), true); err != 0 && err != platform::kNotFound && first)
    first = std::unexpected(SysError("remove", path, err));
  return first;
}

Result<void> removeAll(const std::string& abs) {
  const std::string parentDir = internal::DirOf(abs);
  Dir parent;
  if (int err = Dir::Open(parentDir, parent); err != 0) {
    if (err == platform::kNotFound) return {};
    return std::unexpected(SysError("open", parentDir, err));
  }
  return removeTree(parent, std::string(internal::BaseOf(abs)), abs);
}

}  // namespace

Result<void> Workspace::Mkdir(std::string_view path) const {
  std::string p = normalizeRel(path);
  if (p == "/") return Fail("目录名不能为空");
  auto abs = resolve(p);
  if (!abs) return std::unexpected(abs.error());
  platform::FileInfo info;
  if (platform::Stat(*abs, info, true) == 0 && info.kind != platform::Kind::kDir)
    return Fail("同名文件已存在");
  return internal::mkdirAll(*abs);
}

Result<void> Workspace::Delete(std::string_view path, bool recursive) const {
  std::string p = normalizeRel(path);
  if (p == "/") return Fail("不能删除根目录");
  auto abs = resolve(p);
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
      if (int err = entryNames(dir, names, 1); err != 0)
        return std::unexpected(SysError("readdirent", *abs, err));
    }
    if (!names.empty()) return Fail("目录 " + p + " 非空；如需连同内容删除请设置 recursive=true");
  }
  return removeAll(*abs);
}

Result<void> Workspace::Move(std::string_view from, std::string_view to) const {
  std::string f = normalizeRel(from), t = normalizeRel(to);
  if (f == "/" || t == "/") return Fail("路径不能为空");
  if (internal::BaseOf(t).find('.') != std::string_view::npos && !extAllowed(t))
    return Fail(std::string(kErrExtNotAllowed) + "：" + extOf(t));
  auto src = resolve(f);
  if (!src) return std::unexpected(src.error());
  platform::FileInfo srcInfo, dstInfo;
  if (platform::Stat(*src, srcInfo, true) == platform::kNotFound) return Fail(kErrNotFound);
  auto dst = resolve(t);
  if (!dst) return std::unexpected(dst.error());
  if (dst->size() >= platform::kPathMax) return Fail(internal::kErrPathTooLong);
  if (auto made = internal::mkdirAll(internal::DirOf(*dst)); !made) return made;

  const std::string names = *src + " " + *dst;
  if (internal::HasNul(*src) || internal::HasNul(*dst))
    return std::unexpected(SysError("rename", names, platform::kInvalid));
  // An existing directory at the target is never replaced, even an empty one.
  if (platform::Stat(*dst, dstInfo, false) == 0 && dstInfo.kind == platform::Kind::kDir) {
    if (int err = platform::Stat(*src, srcInfo, false); err != 0)
      return std::unexpected(SysError("rename", names, err));
    if (dstInfo.device != srcInfo.device || dstInfo.inode != srcInfo.inode)
      return std::unexpected(SysError("rename", names, platform::kExists));
  }
  if (int err = platform::Rename(*src, *dst); err != 0)
    return std::unexpected(SysError("rename", names, err));
  return {};
}

}  // namespace korvi::workspace

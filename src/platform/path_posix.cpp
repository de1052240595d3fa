// The POSIX style of a directory tree: "/" separators, names compared as
// bytes.
#include "platform/files.h"
#include "platform/path.h"

namespace korvi::platform {

// An absolute name is only cleaned; a relative one is appended to the working directory first, so
// "a/../b" with the working directory "/w" gives "/w/b".
Result<std::string> AbsoluteDir(std::string_view dir) {
  if (!dir.empty() && dir[0] == '/') return CleanPath(dir);
  auto wd = WorkingDir();
  if (!wd) return std::unexpected(wd.error());
  return CleanPath(*wd + "/" + std::string(dir));
}

Result<std::optional<std::string>> PathBelow(std::string_view root, std::string_view rel) {
  std::string joined =
      rel.empty() ? std::string(root) : CleanPath(std::string(root) + "/" + std::string(rel));
  std::string back;
  // The path back from root to the joined path starts with ".." only when rel climbed out; e.g.
  // root "/r" and rel "../x" join to "/x", back is "../x", so nothing is returned.
  if (!RelPath(root, joined, back) || back == ".." || back.starts_with("../")) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(joined));
}

bool RelBelow(std::string_view root, std::string_view abs, std::string& out) {
  return RelPath(root, abs, out);
}

std::string NameKey(std::string_view path) { return std::string(path); }

}  // namespace korvi::platform

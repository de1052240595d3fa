// The Windows style of a directory tree: the Windows form of paths, its
// name rules and case-insensitive containment (winpath.h).
#include "platform/files.h"
#include "platform/fold.h"
#include "platform/path.h"
#include "platform/winpath.h"

namespace korvi::platform {

Result<std::string> AbsoluteDir(std::string_view dir) {
  if (winpath::IsAbs(dir)) return winpath::Clean(dir);
  auto wd = WorkingDir();
  if (!wd) return std::unexpected(wd.error());
  return winpath::AbsRoot(dir, *wd);
}

Result<std::optional<std::string>> PathBelow(std::string_view root, std::string_view rel) {
  // Names that Windows would store as something else are refused here; the
  // containment check compares names case-insensitively.
  if (auto names = winpath::CheckNames(rel); !names) return std::unexpected(names.error());
  std::string r(rel);
  for (char& c : r)
    if (c == '/') c = '\\';
  std::string joined = r.empty() ? std::string(root) : winpath::Clean(std::string(root) + "\\" + r);
  std::string back;
  if (!winpath::RelPath(root, joined, back) || back == ".." || back.starts_with("..\\")) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(joined));
}

bool RelBelow(std::string_view root, std::string_view abs, std::string& out) {
  if (!winpath::RelPath(root, abs, out)) return false;
  for (char& c : out)
    if (c == '\\') c = '/';
  return true;
}

std::string NameKey(std::string_view path) { return FoldOrdinal(path); }

}  // namespace korvi::platform

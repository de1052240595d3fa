// Lexical path work; it looks at text only, never at the disk. Cleaning and
// relative paths are in the POSIX form ("/" separators); the directory and
// the last element of a path split at "/", and on Windows at "\\" too.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvi::platform {

// Collapses "//", drops "." elements, folds ".." (never above "/" for a
// rooted path), drops a trailing "/". An empty result is ".".
std::string CleanPath(std::string_view path);

// The lexical relative path from `base` to `targ`; false when one is rooted
// and the other not, or when `base` would have to climb out of a "..".
bool RelPath(std::string_view base, std::string_view targ, std::string& out);

// Whether `c` separates path elements on this platform.
inline bool IsSeparator(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}
// The position of the last separator, or npos.
std::size_t LastSeparator(std::string_view path);

// The directory part of a path ("/a/b" -> "/a", "/a" -> "/", "a" -> ".").
std::string DirOf(std::string_view path);
// The last element of a path.
std::string_view BaseOf(std::string_view path);

}  // namespace korvi::platform

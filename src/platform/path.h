// Lexical path work; it looks at text only, never at the disk (the working
// directory aside). Cleaning and relative paths are in the POSIX form ("/"
// separators); the directory and the last element of a path split at "/",
// and on Windows at "\\" too. The platform's own style of a directory tree
// (a root, the paths below it) is at the end: POSIX form, or on Windows the
// Windows form with its name rules (path_posix.cpp, path_win32.cpp).
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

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

// Whether a directory tree's root is in Windows form: it is then made
// absolute before it is created (the long-path form of the system calls
// takes ".." as a name); elsewhere the name as given is created first.
#if defined(_WIN32)
inline constexpr bool kWindowsPaths = true;
#else
inline constexpr bool kWindowsPaths = false;
#endif

// The absolute, clean form of the directory `dir` in the platform's style,
// relative ones taken from the working directory. Windows: "C:\x", "C:/x",
// "\\server\share\t" or relative, always in Windows form.
Result<std::string> AbsoluteDir(std::string_view dir);

// The place of `rel` (a cleaned relative path, "/" separators, no leading
// "/"; empty for the root itself) below the absolute root `root`, cleaned
// in the platform's style; nothing when it lies outside `root`. On Windows
// an element it would store under another name is an error, and containment
// is compared case-insensitively.
Result<std::optional<std::string>> PathBelow(std::string_view root, std::string_view rel);

// The relative path ("/" separators) from `root` to `abs`, a path below it;
// false when there is none.
bool RelBelow(std::string_view root, std::string_view abs, std::string& out);

// The key by which the file system tells names apart: the names as they are,
// or on Windows folded (names that differ only in case are one file).
std::string NameKey(std::string_view path);

}  // namespace korvi::platform

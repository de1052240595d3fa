// Lexical path work in the POSIX form ("/" separators); it looks at text
// only, never at the disk.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace korvi::platform {

// The characters that separate path elements: "/" everywhere, and "\" too
// on Windows (where the workspace root is in Windows form).
#if defined(_WIN32)
inline constexpr std::string_view kSeparators = "/\\";
#else
inline constexpr std::string_view kSeparators = "/";
#endif

// Collapses "//", drops "." elements, folds ".." (never above "/" for a
// rooted path), drops a trailing "/". An empty result is ".".
std::string CleanPath(std::string_view path);

// The lexical relative path from `base` to `targ`; false when one is rooted
// and the other not, or when `base` would have to climb out of a "..".
bool RelPath(std::string_view base, std::string_view targ, std::string& out);

// The directory part of a path ("/a/b" -> "/a", "/a" -> "/", "a" -> ".").
std::string DirOf(std::string_view path);
// The last element of a path.
std::string_view BaseOf(std::string_view path);

}  // namespace korvi::platform

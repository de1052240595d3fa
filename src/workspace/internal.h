// Helpers shared by the workspace sources: lexical path work, platform error
// texts, directory creation and the process-wide write locks. Not part of the
// module's public interface.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvi::workspace::internal {

// Lexical cleaning of a POSIX path: collapses "//", drops "." elements,
// folds ".." (never above "/" for a rooted path), drops a trailing "/".
// An empty result is ".".
std::string cleanPath(std::string_view path);

// The lexical relative path from `base` to `targ`; false when one is rooted
// and the other not, or when `base` would have to climb out of a "..".
bool relPath(std::string_view base, std::string_view targ, std::string& out);

// The directory part of a cleaned absolute path ("/a/b" -> "/a", "/a" -> "/").
std::string dirOf(std::string_view abs);
// The last element of a path.
std::string_view baseOf(std::string_view path);

// Lower case: ASCII plus the simple mappings of Latin-1, Latin Extended-A,
// Greek and Cyrillic capitals.
std::string toLower(std::string_view s);

// "<op> <path>: <reason>" for the errno value `err`; a path beyond 4096
// bytes is cut to its first 256 and "…".
Error sysError(std::string_view op, std::string_view path, int err);
std::string errnoText(int err);

// True when the path text holds a NUL byte: no system call can name it.
inline bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// stat (follow = true) or lstat; returns 0 or the errno value. A path the
// platform cannot name in one call (PATH_MAX and longer) is reached through
// directory descriptors.
int statPath(const std::string& path, struct stat& st, bool follow);

// open(2) of a path of any length (O_CLOEXEC added): the descriptor, or -1
// with errno set. Beyond PATH_MAX the directories are opened relative to
// one another, links followed as open(2) follows them.
int openPath(const std::string& path, int flags);

// A path longer than the platform can name (PATH_MAX in all).
inline constexpr const char* kErrPathTooLong = "路径过长：超出系统允许的长度";

// Refuses, before any disk access, an absolute path the platform cannot
// name: kErrPathTooLong, or "mkdir <prefix>: File name too long" for the
// first element longer than NAME_MAX.
Result<void> checkLength(const std::string& abs);

// Creates `path` and every missing ancestor with mode 0755; an existing
// directory is success. Checks the length first; iterative, so the depth
// of the path costs no stack. Errors read "mkdir <path>: <reason>".
Result<void> mkdirAll(const std::string& path);

// The mutex that serialises writes and edits of one file. Shared by every
// Workspace of the process (a new Workspace may name the same directory).
std::mutex& writeLock(const std::string& key);

// The local modification time in RFC 3339 with whole seconds.
std::string formatTime(std::int64_t seconds);

}  // namespace korvi::workspace::internal

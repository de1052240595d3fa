// Helpers shared by the workspace sources: lexical path work, platform error
// texts, directory creation and the process-wide write locks. Not part of the
// module's public interface.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/path.h"

namespace korvi::workspace::internal {

// Lexical path work (platform/path.h).
using platform::BaseOf;
using platform::CleanPath;
using platform::DirOf;
using platform::RelPath;

// Lower case: ASCII plus the simple mappings of Latin-1, Latin Extended-A,
// Greek and Cyrillic capitals.
std::string ToLower(std::string_view s);

// "<op> <path>: <reason>" for the system error `err` (platform/error.h); a
// path beyond 4096 bytes is cut to its first 256 and "…".
inline Error SysError(std::string_view op, std::string_view path, int err) {
  return platform::SysError(op, Excerpt(path), err);
}

// True when the path text holds a NUL byte: no system call can name it.
using platform::HasNul;

using platform::FileInfo;
using platform::Kind;

// A path longer than the platform can name (its path limit in all).
inline constexpr const char* kErrPathTooLong = "路径过长：超出系统允许的长度";

// Refuses, before any disk access, an absolute path the platform cannot
// name: kErrPathTooLong, or "mkdir <prefix>: File name too long" for the
// first element longer than the name limit.
Result<void> CheckLength(const std::string& abs);

// Creates `path` and every missing ancestor with mode 0755; an existing
// directory is success. Checks the length first, then platform::MakeDirs.
// Errors read "mkdir <path>: <reason>".
Result<void> MkdirAll(const std::string& path);

// The mutex that serialises writes and edits of one file. Shared by every
// Workspace of the process (a new Workspace may name the same directory).
std::mutex& WriteLock(const std::string& key);

// The local modification time in RFC 3339 with whole seconds.
std::string FormatTime(std::int64_t seconds);

}  // namespace korvi::workspace::internal

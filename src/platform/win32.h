// Internal to the Win32 side of platform/: UTF-8 and UTF-16 at the
// boundary, and the "\\?\" form of a path that lifts the 260-character
// limit.
#pragma once
#if defined(_WIN32)

#include <string>
#include <string_view>

namespace korvi::platform::win32 {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// The wide form of `path` for a system call: "/" becomes "\", and an
// absolute path gets the "\\?\" (or "\\?\UNC\") prefix, so that names up
// to 32767 characters work; a relative path is taken as it is.
std::wstring SysPath(std::string_view path);

// The error of the last failed call, with the codes that mean the same
// folded into the ones platform/error.h names.
int LastError();

}  // namespace korvi::platform::win32

#endif

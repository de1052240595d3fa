// Errors of the operating system: the codes the rest of the program tests
// for, and their text as the system words it (UTF-8). A code is an errno
// value on POSIX and a GetLastError value on Windows; only the names below
// are compared, every other code is passed on for its text.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvi::platform {

#if defined(_WIN32)
inline constexpr int kNotFound = 2;        // ERROR_FILE_NOT_FOUND
inline constexpr int kAccess = 5;          // ERROR_ACCESS_DENIED
inline constexpr int kPerm = 5;            // ERROR_ACCESS_DENIED
inline constexpr int kInvalid = 123;       // ERROR_INVALID_NAME
inline constexpr int kExists = 183;        // ERROR_ALREADY_EXISTS
inline constexpr int kNameTooLong = 206;   // ERROR_FILENAME_EXCED_RANGE
inline constexpr int kNotDir = 267;        // ERROR_DIRECTORY
inline constexpr int kIsDir = 336;         // ERROR_DIRECTORY_NOT_SUPPORTED
inline constexpr int kLoop = 1921;         // ERROR_CANT_RESOLVE_FILENAME
inline constexpr int kNotEmpty = 145;      // ERROR_DIR_NOT_EMPTY
inline constexpr int kInterrupted = 1223;  // ERROR_CANCELLED (never reported)
inline constexpr int kStale = 3;           // ERROR_PATH_NOT_FOUND
#else
inline constexpr int kNotFound = ENOENT;
inline constexpr int kPerm = EPERM;
inline constexpr int kInterrupted = EINTR;
inline constexpr int kAccess = EACCES;
inline constexpr int kExists = EEXIST;
inline constexpr int kNotDir = ENOTDIR;
inline constexpr int kIsDir = EISDIR;
inline constexpr int kInvalid = EINVAL;
inline constexpr int kNameTooLong = ENAMETOOLONG;
inline constexpr int kNotEmpty = ENOTEMPTY;
inline constexpr int kLoop = ELOOP;
inline constexpr int kStale = ESTALE;
#endif

// The code of the last failed call on this thread (errno, GetLastError).
int LastError();

// The system's own text for `err` ("No such file or directory").
std::string ErrorText(int err);

// "<op> <path>: <reason>", the form of every platform failure.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace korvi::platform

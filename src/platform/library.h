// Loading a shared library at run time and finding its functions
// (dlopen/dlsym on POSIX, LoadLibraryW/GetProcAddress on Windows).
// Thread-safety: any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace korvi::platform {

// The file name of libcurl's current interface (version 4).
#if defined(__APPLE__)
inline constexpr const char* kCurlLibraryName = "libcurl.4.dylib";
#else
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";
#endif

// An opaque library handle; loaded libraries stay loaded unless closed.
using Library = void*;

// Opens `name`; the error is the system's reason ("libx.so: cannot open
// shared object file: No such file or directory").
Result<Library> OpenLibrary(const char* name);
// The address of `symbol` in `lib`; the error is the system's reason.
Result<void*> FindSymbol(Library lib, const char* symbol);
void CloseLibrary(Library lib);

}  // namespace korvi::platform

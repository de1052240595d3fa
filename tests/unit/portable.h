// Test-side helpers that work the same on POSIX and Windows: a pipe between
// threads of the test program (C runtime descriptors, binary on Windows),
// closing one of its ends, and a fresh temporary directory.
#pragma once

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace korvi::testing {

inline bool MakePipe(int fds[2]) {
#if defined(_WIN32)
  return ::_pipe(fds, 1 << 16, _O_BINARY) == 0;
#else
  return ::pipe(fds) == 0;
#endif
}

inline void CloseFd(int fd) {
#if defined(_WIN32)
  ::_close(fd);
#else
  ::close(fd);
#endif
}

// A new directory below the system's temporary folder, named `prefix` and
// a random part; "" when none could be made.
inline std::string MakeTempDir(std::string_view prefix) {
  namespace fs = std::filesystem;
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path p = fs::temp_directory_path() / (std::string(prefix) + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p.string();
  }
  return {};
}

}  // namespace korvi::testing

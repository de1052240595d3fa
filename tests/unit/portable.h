// Test-side helpers that work the same on POSIX and Windows: a pipe between
// threads of the test program (C runtime descriptors, binary on Windows),
// closing one of its ends, a fresh temporary directory, permission bits of
// a path, and the check of an error text whose reason is the system's own
// wording.
#pragma once

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace korvi::testing {

// Whether the platform has POSIX permission bits, owners, symbolic links
// any user may make, FIFOs and fork: the tests of those skip elsewhere.
#if defined(_WIN32)
inline constexpr bool kPosix = false;
#else
inline constexpr bool kPosix = true;
#endif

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

// `path` in the platform's own form: "/" becomes "\\" on Windows.
inline std::string Native(std::string path) {
#if defined(_WIN32)
  for (char& c : path)
    if (c == '/') c = '\\';
#endif
  return path;
}

// A path from UTF-8 text (on Windows a narrow path would be read in the
// ANSI code page).
inline std::filesystem::path U8Path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Makes `path` a file of `size` bytes, sparse where the file system can
// (the MinGW resize_file stops at 2 GiB, so Windows sets the size itself).
inline bool ResizeFile(const std::string& path, std::uint64_t size) {
  { std::ofstream(path, std::ios::binary | std::ios::app); }
#if defined(_WIN32)
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  const bool ok = ::_chsize_s(::_fileno(f), static_cast<std::int64_t>(size)) == 0;
  std::fclose(f);
  return ok;
#else
  std::error_code ec;
  std::filesystem::resize_file(path, size, ec);
  return !ec;
#endif
}

// True when the test runs as root, whom permission bits do not stop.
inline bool IsRoot() {
#if defined(_WIN32)
  return false;
#else
  return ::geteuid() == 0;
#endif
}

// The permission bits of `path` (07777); 0 when it cannot be read.
inline unsigned ModeOf(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  return ec ? 0u : static_cast<unsigned>(st.permissions() & std::filesystem::perms::mask);
}

// `got` is `prefix` followed by the system's reason for a failure: on POSIX
// exactly `posixReason` (C library wording), on Windows any non-empty text
// (the system's wording, which wine and Windows word differently).
inline ::testing::AssertionResult SystemError(std::string_view got, std::string_view prefix,
                                              std::string_view posixReason) {
  if (got.substr(0, prefix.size()) != prefix)
    return ::testing::AssertionFailure()
           << "\"" << got << "\" does not start with \"" << prefix << "\"";
  const std::string_view reason = got.substr(prefix.size());
  if (kPosix ? reason == posixReason : !reason.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << got << "\": reason not \"" << posixReason << "\"";
}

}  // namespace korvi::testing

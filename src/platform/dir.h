// Directories: an open directory, its entries, and opening or removing an
// entry relative to an open parent. Walks that go from parent to child this
// way are not bound by the platform's path limit (POSIX: descriptors with
// openat; Windows: "\\?\" paths, which reach 32767 characters).
// Thread-safety: a Dir is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace korvi::platform {

class Dir {
 public:
  Dir();
  Dir(Dir&&) noexcept;
  Dir& operator=(Dir&&) noexcept;
  ~Dir();
  bool IsOpen() const;

  // Opens the directory `path` (links followed).
  static int Open(const std::string& path, Dir& out);
  // Opens the directory `name` inside this one ("..": its parent); with
  // `noFollow` a link in its place is refused (kLoop or kNotDir).
  int OpenChild(const char* name, bool noFollow, Dir& out) const;

  // The next entry's name (NUL-terminated), valid until the next call;
  // "." and ".." are left out. Returns 0 with `more` false at the end.
  // `isDir`, when given, tells whether the system reported a directory
  // (false also when it did not say).
  int Next(std::string_view& name, bool& more, bool* isDir = nullptr);
  // Information about this directory itself.
  int Info(FileInfo& info) const;
  // Information about the entry `name` (links not followed); cheap for the
  // entry Next has just given.
  int StatChild(const char* name, FileInfo& info) const;

  // Removes the entry `name`: a file or link, or with `dir` an empty
  // directory.
  int Remove(const char* name, bool dir) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for errors that mean the entry went away or became something else
// while it was being walked (not found, not a directory, a link).
bool Vanished(int err);

}  // namespace korvi::platform

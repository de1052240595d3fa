// Replacing a file in one step: the new content goes to a hidden temporary
// file in the target's directory, is synced to disk and put in place of the
// target, and the directory is synced, so that a failure or a power loss at
// any point leaves either the old file or the whole new one.
// Thread-safety: one AtomicFile is used by one thread; the temporary names
// are unique in the process and unlikely to clash across processes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"

namespace korvi::platform {

class AtomicFile {
 public:
  // Creates the temporary file ".<name>.tmp-<random>" (mode 0600) beside
  // `target`, which is replaced as it is named (a caller that follows links
  // resolves them first). An existing target this user may not write is
  // refused ("open <shown>: Permission denied"), as writing it in place
  // would be. Errors read "<op> <shown>: <reason>".
  static Result<AtomicFile> Create(const std::string& target, const std::string& shown);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  // Removes the temporary file unless Commit has put it in place.
  ~AtomicFile();

  // Appends all of `data`.
  Result<void> Write(std::string_view data);
  // The permission bits the new file will have.
  Result<void> Chmod(std::uint32_t mode);
  // The owner the new file will have; a refusal (only a privileged process
  // may give a file away) is not an error.
  void Chown(std::uint32_t uid, std::uint32_t gid);
  // Syncs the content, closes the file, puts it in place of the target and
  // syncs the directory (a directory that cannot be opened is not synced).
  // On failure the temporary file is gone and the target untouched.
  Result<void> Commit();

 private:
  AtomicFile(File file, std::string temp, std::string target, std::string shown);
  Error Failure(std::string_view op, int err) const;

  File file_;
  std::string temp_;
  std::string target_;
  std::string shown_;
};

// Writes the new content into the file.
using AtomicFill = std::function<Result<void>(AtomicFile&)>;

struct ReplaceOptions {
  // Permission bits of a file that did not exist.
  std::uint32_t newMode = 0644;
  // An existing file keeps its owner as well as its permission bits.
  bool keepOwner = true;
  // The caller has looked at the target already (links followed): `old` is
  // its information, or null when there is no file.
  bool known = false;
  const FileInfo* old = nullptr;
};

// Replaces the file `path` with what `produce` writes. A symbolic link in
// the last element is followed, so the link stays and its target changes.
// Errors read "<op> <shown>: <reason>".
Result<void> ReplaceFile(const std::string& path, const std::string& shown,
                         const AtomicFill& produce, const ReplaceOptions& options);

}  // namespace korvi::platform

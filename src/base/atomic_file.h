// Replacing a file in one step: the new content goes to a hidden temporary
// file in the target's directory, is synced to disk and renamed over the
// target, and the directory is synced, so that a failure or a power loss at
// any point leaves either the old file or the whole new one.
// Thread-safety: one AtomicFile is used by one thread; the temporary names
// are unique in the process and unlikely to clash across processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace korvi {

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
  // Removes the temporary file unless Commit has renamed it.
  ~AtomicFile();

  // Appends all of `data`.
  Result<void> Write(std::string_view data);
  // The permission bits the new file will have.
  Result<void> Chmod(mode_t mode);
  // The owner the new file will have; a refusal (only a privileged process
  // may give a file away) is not an error.
  void Chown(uid_t uid, gid_t gid);
  // Syncs the content, closes the file, renames it over the target and
  // syncs the directory (a directory that cannot be opened is not synced).
  // On failure the temporary file is gone and the target untouched.
  Result<void> Commit();

 private:
  AtomicFile(int fd, std::string temp, std::string target, std::string shown);
  Error failure(std::string_view op, int err) const;

  int fd_ = -1;
  std::string temp_;
  std::string target_;
  std::string shown_;
};

}  // namespace korvi

// Files: a handle type, information about a path, and the calls the
// workspace and the configuration file need (exclusive creation, writing,
// syncing, atomic replacement, directories one level at a time, links).
// Paths are UTF-8 text in the platform's form. Every call that can fail
// returns 0 or the system's error code (platform/error.h); the caller words
// the message ("<op> <path>: <reason>").
// Thread-safety: a File is used by one thread at a time; the free functions
// may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvi::platform {

#if defined(_WIN32)
inline constexpr std::size_t kPathMax = 32767;  // through "\\?\" paths
inline constexpr std::size_t kNameMax = 255;
#else
inline constexpr std::size_t kPathMax = 4096;  // PATH_MAX
inline constexpr std::size_t kNameMax = 255;   // NAME_MAX
#endif

// An open file; closed when dropped.
class File {
 public:
#if defined(_WIN32)
  using Native = void*;  // HANDLE
#else
  using Native = int;
#endif
  File() = default;
  explicit File(Native h) : h_(h) {}
  File(File&& o) noexcept : h_(o.Release()) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  bool IsOpen() const;
  Native Get() const { return h_; }
  Native Release();
  // Closes the file; 0 or the error of the close.
  int Close();

 private:
#if defined(_WIN32)
  Native h_ = nullptr;
#else
  Native h_ = -1;
#endif
};

enum class Kind { kFile, kDir, kLink, kOther };

struct FileInfo {
  Kind kind = Kind::kOther;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // seconds since 1970 (UTC)
  // File identity: equal for two names of the same file.
  std::uint64_t device = 0, inode = 0;
  std::uint32_t mode = 0;  // permission bits (07777); 0 where there are none
  std::uint32_t uid = 0, gid = 0;
};

// True when the path text holds a NUL byte: no system call can name it.
inline bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Information about `path`, following links or not. A path longer than one
// system call can name is reached through its directories.
int Stat(const std::string& path, FileInfo& info, bool follow);
// Information about an open file.
int StatFile(const File& f, FileInfo& info);

// Opens `path` for reading. With `noWait` a named pipe without a writer
// does not block the call; the caller refuses anything but a regular file
// through StatFile. A path of any length can be opened.
int OpenForReading(const std::string& path, File& out, bool noWait = true);
// Creates `path`, which must not exist, for writing (mode 0600).
int CreateExclusive(const std::string& path, File& out);
// Reads up to `n` bytes; `got` is 0 at the end of the file.
int Read(const File& f, char* buf, std::size_t n, std::size_t& got);
// Writes all of `data`.
int WriteAll(const File& f, std::string_view data);
// Flushes the content to the disk.
int Sync(const File& f);
// Permission bits and owner of an open file; no-ops where the platform has
// none. A refused owner change is not an error.
int SetMode(const File& f, std::uint32_t mode);
void SetOwner(const File& f, std::uint32_t uid, std::uint32_t gid);
// True when the file's owner differs from the running process's user.
bool OwnedByOther(const FileInfo& info);
// 0 when this user may write `path` or nothing is there; otherwise the
// refusal (kAccess, kPerm). With `follow` false a link is judged itself.
int CheckWritable(const std::string& path, bool follow);

// Puts `from` in place of `to` in one step, replacing an existing file
// (Windows: retried for a short time while another program holds it open).
int Replace(const std::string& from, const std::string& to);
// Makes a rename inside `dir` durable; best effort, nothing on Windows.
void SyncDir(const std::string& dir);
// Renames a file or directory (an existing file at `to` is replaced).
int Rename(const std::string& from, const std::string& to);
// Removes a file (not a directory).
int RemoveFile(const std::string& path);

// Creates `path` and every missing ancestor with mode 0755; an existing
// directory is success. Element by element, each opened or made relative
// to its parent, so a deep path costs no stack. Errors read
// "mkdir <prefix>: <reason>".
Result<void> MakeDirs(const std::string& path);

// The text of the symbolic link `path`.
int ReadLink(const std::string& path, std::string& target);
// The file a write of `path` replaces: links in the last element followed
// (the file named may not exist yet). Errors: "open <shown>: <reason>"
// after 40 links, "readlink <link>: <reason>".
Result<std::string> FollowLinks(const std::string& path, std::string_view shown);
// The absolute path with every link resolved; the file must exist.
int RealPath(const std::string& path, std::string& out);
// The working directory (as the shell's $PWD names it when that is the
// same directory). Error: "getwd: <reason>".
Result<std::string> WorkingDir();

}  // namespace korvi::platform

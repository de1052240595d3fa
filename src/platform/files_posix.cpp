// Files and directories on POSIX (Linux, macOS): see files.h and dir.h.
// Linux reads directories with getdents64 into one buffer; elsewhere
// readdir.
#if !defined(_WIN32)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/dir.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/tuning.h"

// The limits files.h declares as plain numbers must equal this system's; the build stops here if
// they differ.
static_assert(korvi::platform::kPathMax == PATH_MAX && korvi::platform::kNameMax == NAME_MAX);

namespace korvi::platform {
namespace {

#if defined(O_PATH)
// Flags for opening a directory only to reach names inside it with the *at calls; O_PATH, where
// present, needs no read permission on that directory.
constexpr int kDirLookup = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirLookup = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// A long text goes to the file in pieces: a single call for all of it makes
// the kernel take large page-cache blocks, which on a virtual machine are
// often memory the host has not backed yet (16 MiB: 25-30 ms instead of 3
// in a third of the writes); pieces of this size measured steady.
constexpr std::size_t kWritePiece = 256 << 10;

// FollowLinks reports ELOOP once this many links have been followed.
constexpr int kMaxLinkHops = 40;

// Only the permission bits go into mode (st_mode & 07777); the file-type bits decide kind instead.
void Fill(const struct stat& st, FileInfo& info) {
  info.kind = S_ISREG(st.st_mode)   ? Kind::kFile
              : S_ISDIR(st.st_mode) ? Kind::kDir
              : S_ISLNK(st.st_mode) ? Kind::kLink
                                    : Kind::kOther;
  info.size = static_cast<std::int64_t>(st.st_size);
#if defined(__APPLE__)
  info.mtime = static_cast<std::int64_t>(st.st_mtimespec.tv_sec);
#else
  info.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
#endif
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.uid = static_cast<std::uint32_t>(st.st_uid);
  info.gid = static_cast<std::uint32_t>(st.st_gid);
}

// open(2) of a path of any length (O_CLOEXEC added): the descriptor, or -1
// with errno set. Beyond PATH_MAX the directories are opened a stretch of
// whole elements at a time, each relative to the one before (links are
// followed as a single open would follow them).
int OpenLong(const std::string& path, int flags) {
  if (path.size() < PATH_MAX) return ::open(path.c_str(), flags | O_CLOEXEC);
  int dir = AT_FDCWD;
  std::size_t b = 0;
  // Each pass opens a directory stretch shorter than PATH_MAX, relative to the last one, until the
  // rest fits one call. Example: 5000 bytes whose last slash before byte 4096 is at 4000:
  // path[0,4000) is opened, b becomes 4001, and the 999 bytes left go to the final openat.
  while (path.size() - b >= PATH_MAX) {
    const std::size_t e = path.rfind('/', b + PATH_MAX - 1);
    // No slash after the stretch's start inside the window means one element of PATH_MAX bytes or
    // more, which no call can name.
    if (e == std::string::npos || e <= b) {  // one element longer than the limit
      if (dir != AT_FDCWD) ::close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
    const std::string stretch = path.substr(b, e - b);
    const int next = ::openat(dir, stretch.c_str(), kDirLookup);
    // errno is saved before close, which can overwrite it, so the caller sees the openat failure.
    const int err = errno;
    if (dir != AT_FDCWD) ::close(dir);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dir = next;
    b = e + 1;
  }
  // The caller's flags apply only to this last element; every stretch before it was opened with
  // kDirLookup.
  const int fd = ::openat(dir, path.c_str() + b, flags | O_CLOEXEC);
  const int err = errno;
  if (dir != AT_FDCWD) ::close(dir);
  errno = err;
  return fd;
}

}  // namespace

bool File::IsOpen() const { return h_ >= 0; }
File::Native File::Release() { return std::exchange(h_, -1); }
int File::Close() {
  if (h_ < 0) return 0;
  // h_ is set to -1 before close, so the descriptor is never closed twice; an EINTR failure
  // reports 0 and is not retried.
  const int rc = ::close(std::exchange(h_, -1));
  return rc != 0 && errno != EINTR ? errno : 0;
}

int Stat(const std::string& path, FileInfo& info, bool follow) {
  if (HasNul(path)) return EINVAL;
  struct stat st {};
  if (path.size() < PATH_MAX) {
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
    Fill(st, info);
    return 0;
  }
  // Past PATH_MAX the parent is opened through OpenLong and the last element is stat'ed relative
  // to it, so `follow` still decides whether a link there is followed.
  const int dir = OpenLong(DirOf(path), kDirLookup);
  if (dir < 0) return errno;
  const std::string name(BaseOf(path));
  const int rc = ::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  const int err = rc == 0 ? 0 : errno;
  ::close(dir);
  if (err == 0) Fill(st, info);
  return err;
}

int StatFile(const File& f, FileInfo& info) {
  struct stat st {};
  if (::fstat(f.Get(), &st) != 0) return errno;
  Fill(st, info);
  return 0;
}

int OpenForReading(const std::string& path, File& out, bool noWait) {
  if (HasNul(path)) return EINVAL;
  // O_NONBLOCK keeps open from waiting for a FIFO writer; the caller then sorts out the file type
  // through StatFile.
  const int fd = OpenLong(path, O_RDONLY | (noWait ? O_NONBLOCK : 0));
  if (fd < 0) return errno;
  out = File(fd);
  return 0;
}

int CreateExclusive(const std::string& path, File& out) {
  if (HasNul(path)) return EINVAL;
  // O_EXCL with O_CREAT fails with EEXIST when anything, even a dangling link, is at the path, so
  // an existing file is never truncated or written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  out = File(fd);
  return 0;
}

// Retries on EINTR; a `got` below `n` is not the end, only 0 is.
int Read(const File& f, char* buf, std::size_t n, std::size_t& got) {
  for (;;) {
    const ssize_t r = ::read(f.Get(), buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    got = static_cast<std::size_t>(r);
    return 0;
  }
}

// A short write advances the view and EINTR retries. Example: 600 KiB goes out as calls of at most
// 256, 256 and 88 KiB.
int WriteAll(const File& f, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(f.Get(), data.data(), std::min(data.size(), kWritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// On macOS a failed F_FULLFSYNC falls through to plain fsync.
int Sync(const File& f) {
#if defined(__APPLE__)
  // fsync there leaves the data in the drive's cache.
  if (::fcntl(f.Get(), F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(f.Get()) == 0 ? 0 : errno;
}

int SetMode(const File& f, std::uint32_t mode) {
  return ::fchmod(f.Get(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

void SetOwner(const File& f, std::uint32_t uid, std::uint32_t gid) {
  // The result is dropped: files.h counts a refused owner change as no error.
  [[maybe_unused]] const int ignored =
      ::fchown(f.Get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

bool OwnedByOther(const FileInfo& info) {
  // Compared with the effective ids; a different group alone also counts.
  return info.uid != ::geteuid() || info.gid != ::getegid();
}

int CheckWritable(const std::string& path, bool follow) {
  if (HasNul(path)) return EINVAL;
  const int flags = AT_EACCESS | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  // Only EACCES and EPERM are refusals; any other failure, such as ENOENT for a path not there
  // yet, returns 0.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, flags) != 0 && (errno == EACCES || errno == EPERM))
    return errno;
  return 0;
}

int Replace(const std::string& from, const std::string& to) {
  // rename(2) swaps the name in one step within one filesystem, so readers see the old file or the
  // new one, never a mix.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// fsync on the directory descriptor makes a rename inside it durable; open or sync failures are
// ignored.
void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const int ignored = ::fsync(fd);
  ::close(fd);
}

int Rename(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return EINVAL;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int RemoveFile(const std::string& path) {
  if (HasNul(path)) return EINVAL;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

Result<void> MakeDirs(const std::string& path) {
  if (HasNul(path)) return std::unexpected(SysError("mkdir", path, EINVAL));
  FileInfo info;
  // An existing directory, after links, returns at once; anything else there is ENOTDIR.
  if (Stat(path, info, true) == 0) {
    if (info.kind == Kind::kDir) return {};
    return std::unexpected(SysError("mkdir", path, ENOTDIR));
  }
  // Element by element from the start, each one opened (links followed)
  // or made relative to its parent's descriptor: no recursion, and the cost
  // grows with the depth, not with its square.
  int dir = ::open(path[0] == '/' ? "/" : ".", kDirLookup);
  if (dir < 0) return std::unexpected(SysError("mkdir", path, errno));
  Result<void> result;
  for (std::size_t b = 0; b < path.size();) {
    std::size_t e = path.find('/', b);
    if (e == std::string::npos) e = path.size();
    // Empty elements from a leading, doubled or trailing slash are skipped; "." and ".." are
    // opened like any other name.
    if (e == b) {
      b = e + 1;
      continue;
    }
    const std::string name = path.substr(b, e - b);
    // kDirLookup follows a link and fails with ENOTDIR on a non-directory, which ends the walk
    // with that error.
    int next = ::openat(dir, name.c_str(), kDirLookup);
    int err = next < 0 ? errno : 0;
    if (err == ENOENT) {
      // A dangling link in the way reads "File exists", as mkdir reports it.
      err = ::mkdirat(dir, name.c_str(), 0755) == 0 ? 0 : errno;
      // EEXIST also covers another process creating the directory between openat and mkdirat; the
      // retried open then succeeds and err is cleared.
      if (err == 0 || err == EEXIST) {
        next = ::openat(dir, name.c_str(), kDirLookup);
        if (next >= 0)
          err = 0;
        else if (err == 0)
          err = errno;
      }
    }
    if (next < 0) {
      // The error names the failing prefix: "a/b/c" failing at b reads "mkdir a/b: <reason>".
      result = std::unexpected(SysError("mkdir", path.substr(0, e), err));
      break;
    }
    ::close(dir);
    // The parent is closed once the child is open, so at most two descriptors are held.
    dir = next;
    b = e + 1;
  }
  ::close(dir);
  return result;
}

int ReadLink(const std::string& path, std::string& target) {
  if (HasNul(path)) return EINVAL;
  // readlink writes no NUL and returns the byte count, so the buffer is sized to PATH_MAX and then
  // cut to n.
  target.assign(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return errno;
  target.resize(static_cast<std::size_t>(n));
  return 0;
}

Result<std::string> FollowLinks(const std::string& path, std::string_view shown) {
  std::string dest = path;
  for (int hop = 0;; ++hop) {
    FileInfo info;
    // A path that is not a link or cannot be stat'ed ends the walk, so a final file that does not
    // exist yet comes back as the name to create.
    if (Stat(dest, info, false) != 0 || info.kind != Kind::kLink) return dest;
    // hop counts links already followed and is checked before each readlink, so the 41st link in a
    // chain fails.
    if (hop == kMaxLinkHops) return std::unexpected(SysError("open", shown, ELOOP));
    std::string target;
    if (int err = ReadLink(dest, target); err != 0)
      return std::unexpected(SysError("readlink", dest, err));
    // A relative target is joined to DirOf of the link, the directory the system resolves it
    // against; an absolute one replaces the path.
    dest = target.starts_with('/') ? target : DirOf(dest) + "/" + target;
  }
}

int RealPath(const std::string& path, std::string& out) {
  if (HasNul(path)) return EINVAL;
  // With a null buffer realpath allocates the result with malloc, hence free after copying.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return errno;
  out.assign(real);
  ::free(real);
  return 0;
}

Result<std::string> WorkingDir() {
  const char* pwd = ::getenv("PWD");
  // An absolute $PWD is kept when it has the same device and inode as ".", so a directory reached
  // through a link keeps the shell's name for it.
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat a {
    }, b{};
    if (::stat(pwd, &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
      return std::string(pwd);
  }
  std::string buf(256, '\0');
  // getcwd fails with ERANGE while the buffer is too small; it doubles from 256 (512, 1024, ...)
  // until the path fits, then is cut at the NUL.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail("getwd: " + ErrorText(errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// Directories.

bool Vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// One open directory: the descriptor the *at calls use, plus the reading state of whichever
// listing method this build uses.
struct Dir::Impl {
  int fd = -1;
#if KORVI_LINUX_TUNED
  std::unique_ptr<char[]> buf;  // allocated at the first read, not cleared
  // off is the next record in buf and len the bytes getdents64 last returned; off == len means the
  // buffer is used up.
  std::size_t off = 0, len = 0;
#else
  DIR* dir = nullptr;
#endif
  ~Impl() {
#if !KORVI_LINUX_TUNED
    // closedir also closes fd, so returning here keeps it from being closed twice.
    if (dir != nullptr) {
      ::closedir(dir);
      return;
    }
#endif
    if (fd >= 0) ::close(fd);
  }
};

Dir::Dir() = default;
Dir::Dir(Dir&&) noexcept = default;
Dir& Dir::operator=(Dir&&) noexcept = default;
Dir::~Dir() = default;
bool Dir::IsOpen() const { return impl_ != nullptr; }

int Dir::Open(const std::string& path, Dir& out) {
  if (HasNul(path)) return EINVAL;
  // O_DIRECTORY makes a non-directory fail with ENOTDIR; the buffer or stream comes only with the
  // first Next.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  out.impl_ = std::make_unique<Impl>();
  out.impl_->fd = fd;
  return 0;
}

int Dir::OpenChild(const char* name, bool noFollow, Dir& out) const {
  // With noFollow a link child fails (ELOOP on Linux) instead of being entered; Vanished counts
  // ELOOP as gone.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  const int fd = ::openat(impl_->fd, name, flags);
  if (fd < 0) return errno;
  out.impl_ = std::make_unique<Impl>();
  out.impl_->fd = fd;
  return 0;
}

int Dir::Info(FileInfo& info) const {
  struct stat st {};
  if (::fstat(impl_->fd, &st) != 0) return errno;
  Fill(st, info);
  return 0;
}

int Dir::Next(std::string_view& name, bool& more, bool* isDir) {
  Impl& d = *impl_;
#if KORVI_LINUX_TUNED
  constexpr std::size_t kDirBuffer = 32768;
  for (;;) {
    // One getdents64 call refills up to 32 KiB of records; 0 bytes means the end.
    if (d.off == d.len) {
      if (d.buf == nullptr) d.buf.reset(new char[kDirBuffer]);
      const ssize_t n = ::getdents64(d.fd, d.buf.get(), kDirBuffer);
      if (n < 0) return errno;
      if (n == 0) {
        more = false;
        return 0;
      }
      d.off = 0;
      d.len = static_cast<std::size_t>(n);
    }
    const auto* r = reinterpret_cast<const dirent64*>(d.buf.get() + d.off);
    // d_reclen is the record's full length, padding included, so adding it reaches the next
    // record.
    d.off += r->d_reclen;
    const char* n = r->d_name;
    // Skips "." and ".."; a returned name views the buffer and stays valid only until the next
    // call.
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    // A filesystem that reports DT_UNKNOWN gives false here; StatChild gives the certain kind.
    if (isDir != nullptr) *isDir = r->d_type == DT_DIR;
    name = n;
    more = true;
    return 0;
  }
#else
  if (d.dir == nullptr) {
    // The stream takes over the descriptor (closedir closes it), which
    // stays the one the *at calls use: one descriptor per open directory.
    d.dir = ::fdopendir(d.fd);
    if (d.dir == nullptr) return errno;
  }
  for (;;) {
    // readdir returns null both at the end, leaving errno at 0, and on failure; `more` is false
    // either way and only the end returns 0.
    errno = 0;
    const dirent* de = ::readdir(d.dir);
    if (de == nullptr) {
      more = false;
      return errno;
    }
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
#if defined(DT_DIR)
    if (isDir != nullptr) *isDir = de->d_type == DT_DIR;
#else
    if (isDir != nullptr) *isDir = false;
#endif
    name = n;
    more = true;
    return 0;
  }
#endif
}

int Dir::StatChild(const char* name, FileInfo& info) const {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports a link child as kLink, not its target.
  if (::fstatat(impl_->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  Fill(st, info);
  return 0;
}

int Dir::Remove(const char* name, bool dir) const {
  // AT_REMOVEDIR removes only an empty directory; without it only non-directories go.
  return ::unlinkat(impl_->fd, name, dir ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

}  // namespace korvi::platform
#endif

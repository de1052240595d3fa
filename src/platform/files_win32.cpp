// Files and directories on Windows: wide calls with "\\?\" paths (names
// beyond 260 characters), MoveFileExW for the atomic replace with a short
// retry while another program holds the file open, FindFirstFileExW for
// directories. Windows has no permission bits or owners here, and opens a
// directory's children by path.
#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/dir.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/win32.h"

namespace korvi::platform {
namespace {

using win32::SysPath;

// The same piece size as on POSIX; every piece fits the DWORD count WriteFile takes.
constexpr std::size_t kWritePiece = 256 << 10;
// Editors, indexers and virus scanners hold files open for a moment: the
// replace is tried again for about a second while the target is in use.
constexpr int kReplaceAttempts = 10;

// FILETIME counts 100 ns ticks in two 32-bit halves; dividing by 10^7 gives seconds, and the
// subtraction moves the origin to the Unix epoch that FileInfo::mtime uses.
std::int64_t UnixSeconds(const FILETIME& ft) {
  const std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>(t / 10000000ULL) - 11644473600LL;
}

// Only symbolic links and mount points count as links; other reparse points are judged by the
// directory bit, and anything not a directory is kFile.
Kind KindOf(DWORD attrs, DWORD reparseTag) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT))
    return Kind::kLink;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return Kind::kDir;
  return Kind::kFile;
}

int FillFromHandle(HANDLE h, FileInfo& info, bool link) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h, &bi)) return win32::LastError();
  // With `link` false the reparse bit is dropped, so the kind comes from the directory bit alone;
  // mode is 0 since Windows has no permission bits here.
  info.kind = link ? Kind::kLink : KindOf(bi.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0);
  info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) |
                                        bi.nFileSizeLow);
  info.mtime = UnixSeconds(bi.ftLastWriteTime);
  info.device = bi.dwVolumeSerialNumber;
  info.inode = (static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  info.mode = 0;
  return 0;
}

bool IsSep(char c) { return c == '/' || c == '\\'; }

// Where the first element after the root starts ("C:\", "\\server\share\",
// "\"); 0 for a relative path.
std::size_t RootEnd(const std::string& p) {
  // Examples: "C:\x" gives 3, "C:x" 2, "\\srv\share\x" 12 (the two parts after the leading pair
  // are skipped), "\x" 1, "x" 0.
  if (p.size() >= 2 && p[1] == ':') return p.size() >= 3 && IsSep(p[2]) ? 3 : 2;
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    std::size_t at = 2;
    for (int part = 0; part < 2 && at < p.size(); ++part) {
      while (at < p.size() && !IsSep(p[at])) ++at;
      if (at < p.size()) ++at;
    }
    return at;
  }
  return !p.empty() && IsSep(p[0]) ? 1 : 0;
}

}  // namespace

bool File::IsOpen() const { return h_ != nullptr; }
File::Native File::Release() { return std::exchange(h_, nullptr); }
int File::Close() {
  if (h_ == nullptr) return 0;
  // h_ is cleared before CloseHandle, so a failed close is never retried on the same handle.
  return ::CloseHandle(std::exchange(h_, nullptr)) ? 0 : win32::LastError();
}

int Stat(const std::string& path, FileInfo& info, bool follow) {
  if (HasNul(path)) return kInvalid;
  const std::wstring w = SysPath(path);
  WIN32_FILE_ATTRIBUTE_DATA ad{};
  // The attributes only tell whether the name is a reparse point; the handle below supplies the
  // data.
  if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &ad)) return win32::LastError();
  const bool reparse = (ad.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory; without `follow`,
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, and any reparse point is then reported as
  // kLink.
  HANDLE h = ::CreateFileW(
      w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::LastError();
  const int err = FillFromHandle(h, info, reparse && !follow);
  ::CloseHandle(h);
  return err;
}

int StatFile(const File& f, FileInfo& info) {
  // Pipes, consoles and devices get an empty FileInfo of kind kOther, which the caller refuses.
  if (::GetFileType(f.Get()) != FILE_TYPE_DISK) {
    info = FileInfo{};
    info.kind = Kind::kOther;
    return 0;
  }
  return FillFromHandle(f.Get(), info, false);
}

// `noWait` is ignored; the share flags let other programs read, write or delete the file while it
// is open.
int OpenForReading(const std::string& path, File& out, bool) {
  if (HasNul(path)) return kInvalid;
  HANDLE h = ::CreateFileW(SysPath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::LastError();
  out = File(h);
  return 0;
}

int CreateExclusive(const std::string& path, File& out) {
  if (HasNul(path)) return kInvalid;
  // CREATE_NEW fails on an existing name with ERROR_FILE_EXISTS, which win32::LastError turns into
  // kExists; others may read or delete the file meanwhile but not write it.
  HANDLE h =
      ::CreateFileW(SysPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::LastError();
  out = File(h);
  return 0;
}

int Read(const File& f, char* buf, std::size_t n, std::size_t& got) {
  DWORD r = 0;
  // ReadFile takes a DWORD count, so one call reads at most 1 GiB.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!::ReadFile(f.Get(), buf, want, &r, nullptr)) {
    const int err = win32::LastError();
    // End of file and a closed pipe writer both read as the end: got 0 and success.
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) {
      got = 0;
      return 0;
    }
    return err;
  }
  got = r;
  return 0;
}

int WriteAll(const File& f, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD piece = static_cast<DWORD>(std::min(data.size(), kWritePiece));
    if (!::WriteFile(f.Get(), data.data(), piece, &n, nullptr)) return win32::LastError();
    // A partial write advances by the bytes WriteFile reports and the loop goes on.
    data.remove_prefix(n);
  }
  return 0;
}

int Sync(const File& f) { return ::FlushFileBuffers(f.Get()) ? 0 : win32::LastError(); }

// No permission bits or owners exist here, so these report success, do nothing, or answer false.
int SetMode(const File&, std::uint32_t) { return 0; }
void SetOwner(const File&, std::uint32_t, std::uint32_t) {}
bool OwnedByOther(const FileInfo&) { return false; }

int CheckWritable(const std::string& path, bool) {
  if (HasNul(path)) return kInvalid;
  const DWORD attrs = ::GetFileAttributesW(SysPath(path).c_str());
  // Only the read-only attribute is a refusal; a missing path or a directory returns 0.
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
  return (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? kAccess : 0;
}

int Replace(const std::string& from, const std::string& to) {
  const std::wstring f = SysPath(from), t = SysPath(to);
  // Waits between tries: 10, 20, 40, 80, 160, then 200 ms four times, about 1.1 s over the ten
  // attempts.
  DWORD wait = 10;
  for (int attempt = 1;; ++attempt) {
    // MOVEFILE_WRITE_THROUGH returns only after the move is flushed to disk.
    if (::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return 0;
    const int err = win32::LastError();
    // ERROR_ACCESS_DENIED counts as busy too, so a lasting refusal is returned only after every
    // attempt.
    const bool busy =
        err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
    if (!busy || attempt == kReplaceAttempts) return err;
    ::Sleep(wait);
    wait = std::min<DWORD>(wait * 2, 200);
  }
}

void SyncDir(const std::string&) {}

int Rename(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return kInvalid;
  // Unlike Replace: no retry and no write-through.
  return ::MoveFileExW(SysPath(from).c_str(), SysPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)
             ? 0
             : win32::LastError();
}

int RemoveFile(const std::string& path) {
  if (HasNul(path)) return kInvalid;
  return ::DeleteFileW(SysPath(path).c_str()) ? 0 : win32::LastError();
}

Result<void> MakeDirs(const std::string& path) {
  if (HasNul(path)) return std::unexpected(SysError("mkdir", path, kInvalid));
  FileInfo info;
  if (Stat(path, info, true) == 0) {
    if (info.kind == Kind::kDir) return {};
    return std::unexpected(SysError("mkdir", path, kNotDir));
  }
  // The walk starts after the root, which cannot be created: for "C:\a\b" RootEnd is 3 and the
  // prefixes "C:\a" and "C:\a\b" are checked in turn.
  for (std::size_t b = RootEnd(path); b < path.size();) {
    std::size_t e = b;
    while (e < path.size() && !IsSep(path[e])) ++e;
    // Empty elements from doubled or trailing separators are skipped.
    if (e == b) {
      b = e + 1;
      continue;
    }
    const std::string prefix = path.substr(0, e);
    const std::wstring w = SysPath(prefix);
    // Each prefix is looked up by its full path; an existing non-directory ends the walk with
    // kNotDir.
    const DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      if (!::CreateDirectoryW(w.c_str(), nullptr)) {
        const int err = win32::LastError();
        const DWORD now = ::GetFileAttributesW(w.c_str());
        // A failed create is forgiven when the prefix is a directory now, as when another process
        // made it between the two calls.
        if (now == INVALID_FILE_ATTRIBUTES || (now & FILE_ATTRIBUTE_DIRECTORY) == 0)
          return std::unexpected(SysError("mkdir", prefix, err));
      }
    } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return std::unexpected(SysError("mkdir", prefix, kNotDir));
    }
    b = e + 1;
  }
  return {};
}

int ReadLink(const std::string& path, std::string& target) {
  std::string real;
  // No link text here: the result is RealPath's fully resolved path, so the target must exist.
  if (int err = RealPath(path, real); err != 0) return err;
  target = real;
  return 0;
}

Result<std::string> FollowLinks(const std::string& path, std::string_view) {
  FileInfo info;
  // A name that is not a link, or cannot be stat'ed, is returned as it is.
  if (Stat(path, info, false) != 0 || info.kind != Kind::kLink) return path;
  std::string real;
  // A link whose target is missing is replaced itself.
  if (RealPath(path, real) != 0) return path;
  return real;
}

int RealPath(const std::string& path, std::string& out) {
  if (HasNul(path)) return kInvalid;
  // Access 0 opens the file for its metadata only; backup semantics let directories be resolved
  // too.
  HANDLE h = ::CreateFileW(SysPath(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::LastError();
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED);
    if (n == 0) {
      const int err = win32::LastError();
      ::CloseHandle(h);
      return err;
    }
    // GetFinalPathNameByHandleW returns the length without the NUL when it fits and the size
    // needed with the NUL when not, so n < size tells the two apart; otherwise the buffer grows to
    // n + 1 and the call repeats.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  ::CloseHandle(h);
  std::wstring_view v(buf);
  // The "\\?\" forms turn back into ordinary ones: "\\?\UNC\srv\share\f" becomes "\\srv\share\f"
  // and "\\?\C:\f" becomes "C:\f".
  if (v.starts_with(L"\\\\?\\UNC\\")) {
    out = "\\\\" + win32::Narrow(v.substr(8));
  } else {
    if (v.starts_with(L"\\\\?\\")) v.remove_prefix(4);
    out = win32::Narrow(v);
  }
  return 0;
}

Result<std::string> WorkingDir() {
  // With no buffer the call returns the size with the NUL; the second returns the length without
  // it. A result of n or more means the directory changed to a longer one between the calls and
  // counts as a failure.
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
  if (got == 0 || got >= n) return Fail("getwd: " + ErrorText(win32::LastError()));
  buf.resize(got);
  return win32::Narrow(buf);
}

// Directories: a Dir is the directory's path; entries come from
// FindFirstFileExW, which reports each entry's information with its name.

bool Vanished(int err) {
  // kNotFound and ERROR_PATH_NOT_FOUND cover a vanished name, kNotDir a parent replaced by a file,
  // kLoop the link OpenChild refuses with noFollow.
  return err == kNotFound || err == ERROR_PATH_NOT_FOUND || err == kNotDir || err == kLoop;
}

// A Dir holds only its path; the search handle comes with the first Next.
struct Dir::Impl {
  std::string path;
  HANDLE find = INVALID_HANDLE_VALUE;
  bool started = false;
  // data is the current entry and name its UTF-8 copy, which the view Next returns points into
  // until the next call.
  WIN32_FIND_DATAW data{};
  std::string name;
  ~Impl() {
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
  }
};

Dir::Dir() = default;
Dir::Dir(Dir&&) noexcept = default;
Dir& Dir::operator=(Dir&&) noexcept = default;
Dir::~Dir() = default;
bool Dir::IsOpen() const { return impl_ != nullptr; }

int Dir::Open(const std::string& path, Dir& out) {
  if (HasNul(path)) return kInvalid;
  FileInfo info;
  // Checks that the path names a directory, following links, and keeps only the path: nothing
  // stays open.
  if (int err = Stat(path, info, true); err != 0) return err;
  if (info.kind != Kind::kDir) return kNotDir;
  out.impl_ = std::make_unique<Impl>();
  out.impl_->path = path;
  return 0;
}

int Dir::OpenChild(const char* name, bool noFollow, Dir& out) const {
  // ".." takes DirOf of the current path; every other name is joined with a backslash.
  const std::string path =
      std::string_view(name) == ".." ? platform::DirOf(impl_->path) : impl_->path + "\\" + name;
  FileInfo info;
  if (int err = Stat(path, info, !noFollow); err != 0) return err;
  // A link child under noFollow gives kLoop, as O_NOFOLLOW gives ELOOP on Linux; when following,
  // Stat reports the target's kind instead.
  if (info.kind == Kind::kLink) return kLoop;
  if (info.kind != Kind::kDir) return kNotDir;
  out.impl_ = std::make_unique<Impl>();
  out.impl_->path = path;
  return 0;
}

int Dir::Info(FileInfo& info) const { return platform::Stat(impl_->path, info, true); }

int Dir::Next(std::string_view& name, bool& more, bool* isDir) {
  Impl& d = *impl_;
  for (;;) {
    if (!d.started) {
      d.started = true;
      // FindExInfoBasic leaves out short 8.3 names and FIND_FIRST_EX_LARGE_FETCH asks for larger
      // batches; no match at all is an empty listing, not an error.
      d.find = ::FindFirstFileExW(SysPath(d.path + "\\*").c_str(), FindExInfoBasic, &d.data,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
      if (d.find == INVALID_HANDLE_VALUE) {
        const int err = win32::LastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_NO_MORE_FILES) {
          more = false;
          return 0;
        }
        return err;
      }
    } else if (!::FindNextFileW(d.find, &d.data)) {
      const int err = win32::LastError();
      if (err == ERROR_NO_MORE_FILES) {
        more = false;
        return 0;
      }
      return err;
    }
    const wchar_t* n = d.data.cFileName;
    if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
    d.name = win32::Narrow(n);
    if (isDir != nullptr)
      *isDir = KindOf(d.data.dwFileAttributes, d.data.dwReserved0) == Kind::kDir;
    name = d.name;
    more = true;
    return 0;
  }
}

int Dir::StatChild(const char* name, FileInfo& info) const {
  const Impl& d = *impl_;
  // When `name` is the entry Next just returned, its find data answers without a system call,
  // leaving device, inode and mode 0; any other name is stat'ed without following links.
  if (d.started && d.find != INVALID_HANDLE_VALUE && d.name == name) {
    info = FileInfo{};
    info.kind = KindOf(d.data.dwFileAttributes, d.data.dwReserved0);
    info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(d.data.nFileSizeHigh) << 32) |
                                          d.data.nFileSizeLow);
    info.mtime = UnixSeconds(d.data.ftLastWriteTime);
    return 0;
  }
  return Stat(d.path + "\\" + name, info, false);
}

int Dir::Remove(const char* name, bool dir) const {
  const std::wstring w = SysPath(impl_->path + "\\" + name);
  // RemoveDirectoryW removes only an empty directory.
  const BOOL ok = dir ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str());
  return ok ? 0 : win32::LastError();
}

}  // namespace korvi::platform
#endif

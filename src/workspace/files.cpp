// File content: whole-file read, atomic write (hidden temporary file in the
// target's directory, synced, then renamed), and exact-text edit.
#include <algorithm>
#include <cstdint>
#include <functional>

#include "platform/atomic_file.h"
#include "platform/memory.h"
#include "workspace/internal.h"
#include "workspace/workspace.h"

namespace korvi::workspace {

namespace {

using internal::SysError;
using platform::FileInfo;
using platform::Kind;

// What the hidden temporary file's path adds to the target's: "." before
// the name, ".tmp-" and 12 hex digits after it.
constexpr std::size_t kTempExtra = 18;

// Reading takes regular files only (not pipes, devices or sockets).
constexpr const char* kErrNotRegular = "目标不是普通文件";

// The key under which writes of `abs` are serialised: the real path of the
// file when it exists, so that writes through a link meet direct writes.
std::string LockKey(const std::string& abs) {
  std::string key;
  return platform::RealPath(abs, key) == 0 ? key : abs;
}

// Writes the new content of a file in pieces: small pieces are gathered in
// a buffer, large ones go straight to the file.
class BufferedWriter {
 public:
  explicit BufferedWriter(platform::AtomicFile& file) : file_(file) {}

  Result<void> Write(std::string_view piece) {
    if (buf_.size() + piece.size() <= kBuffer) {
      buf_.append(piece);
      return {};
    }
    if (auto ok = Flush(); !ok) return ok;
    if (piece.size() < kBuffer) {
      buf_.append(piece);
      return {};
    }
    return file_.Write(piece);
  }

  Result<void> Flush() {
    auto ok = file_.Write(buf_);
    buf_.clear();
    return ok;
  }

 private:
  static constexpr std::size_t kBuffer = 64 * 1024;

  platform::AtomicFile& file_;
  std::string buf_;
};

// Produces the content of a write into a BufferedWriter.
using Producer = std::function<Result<void>(BufferedWriter&)>;

// Replaces the file at `abs` with what `produce` writes, in one step (a
// link in the last element is followed). `old` is the current file's
// information (links followed), or null when there is none: the replacement
// keeps its permission bits and owner; a new file gets 0644 whatever the
// umask. The content is on disk before the rename; on any failure the
// temporary file is removed.
Result<void> ReplaceFile(const std::string& abs, const Producer& produce, const FileInfo* old) {
  platform::ReplaceOptions options;
  options.known = true;
  options.old = old;
  return platform::ReplaceFile(
      abs, abs,
      [&produce](platform::AtomicFile& file) -> Result<void> {
        BufferedWriter sink(file);
        if (auto ok = produce(sink); !ok) return ok;
        return sink.Flush();
      },
      options);
}

// The checks of a write that need no disk (target name, whitelist, size
// limit), then confinement; returns the absolute path.
Result<std::string> CheckWrite(const Workspace& ws, const ResolvedPath& path, std::size_t size) {
  const std::string& p = path.rel;
  if (p == "/") return Fail("未指定文件路径");
  if (!ws.ExtAllowed(p)) {
    std::string allowed;
    for (const std::string& e : ws.Exts()) {
      if (!allowed.empty()) allowed += ", ";
      allowed += e;
    }
    return Fail(std::string(kErrExtNotAllowed) + "：" + ExtOf(p) + "（允许：" + allowed + "）");
  }
  if (static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(ws.MaxUpload()))
    return Fail("内容超过上限 " + std::to_string(ws.MaxUpload()) + " 字节");
  const Result<std::string>& abs = path.abs;
  if (!abs) return abs;
  // A path the platform cannot name is refused before anything is created.
  if (abs->size() + kTempExtra >= platform::kPathMax) return Fail(internal::kErrPathTooLong);
  if (internal::BaseOf(*abs).size() > platform::kNameMax)
    return std::unexpected(SysError("open", *abs, platform::kNameTooLong));
  if (auto ok = internal::CheckLength(internal::DirOf(*abs)); !ok)
    return std::unexpected(ok.error());
  return abs;
}

// The rest of a write; the caller holds the path's write lock.
Result<bool> WriteChecked(const std::string& abs, const Producer& produce) {
  FileInfo info;
  int err = platform::Stat(abs, info, true);
  if (err == 0 && info.kind == Kind::kDir) return Fail(kErrIsDir);
  const bool created = err == platform::kNotFound;
  if (auto made = internal::MkdirAll(internal::DirOf(abs)); !made)
    return std::unexpected(made.error());
  if (auto ok = ReplaceFile(abs, produce, err == 0 ? &info : nullptr); !ok)
    return std::unexpected(ok.error());
  return created;
}

// Room a file may grow by while it is read; what it grows beyond that is
// left for the next read.
constexpr std::size_t kGrowthMargin = 64 * 1024;

// The refusal of a file larger than the read limit: it names the file's
// size and the limit.
Error TooLarge(std::int64_t size, std::int64_t limit) {
  return Error{"文件大小 " + std::to_string(size) + " 字节，超过读取上限 " + std::to_string(limit) +
               " 字节"};
}

// Regular files only: the file is opened without blocking (a named pipe
// would wait for a writer) and checked before anything is read, so a pipe
// or a device reached through a link is refused, and so is a file larger
// than `maxBytes`; the read stops at the size the file had plus a margin.
// Paths beyond the platform's single-call limit are opened through their
// directories.
Result<std::string> ReadWhole(const std::string& abs, std::int64_t maxBytes) {
  platform::File file;
  if (int err = platform::OpenForReading(abs, file); err != 0)
    return std::unexpected(SysError("open", abs, err));
  FileInfo info;
  if (int err = platform::StatFile(file, info); err != 0)
    return std::unexpected(SysError("stat", abs, err));
  if (info.kind == Kind::kDir) return Fail(kErrIsDir);
  if (info.kind != Kind::kFile) return Fail(kErrNotRegular);
  if (info.size > maxBytes) return std::unexpected(TooLarge(info.size, maxBytes));
  const std::size_t want = info.size > 0 ? static_cast<std::size_t>(info.size) : 0;
  const std::size_t limit = want + kGrowthMargin;
  std::string out;
  std::size_t have = 0;
  auto grow = [&](std::size_t n) {
    out.resize_and_overwrite(n, [](char*, std::size_t k) { return k; });
  };
  grow(want + 1);  // one spare byte lets the read that meets the end return 0
  if (want > (4 << 20)) platform::AdviseHugePages(out.data(), out.size());
  while (have < limit) {
    if (have == out.size()) grow(std::min(limit, have + (have < 4096 ? 4096 : have / 2)));
    std::size_t n = 0;
    if (int err = platform::Read(file, out.data() + have, out.size() - have, n); err != 0)
      return std::unexpected(SysError("read", abs, err));
    if (n == 0) break;
    have += n;
  }
  out.resize(have);
  return out;
}

}  // namespace

Result<ReadResult> Workspace::Read(const ResolvedPath& path) const {
  const Result<std::string> abs = path.Existing();
  if (!abs) return std::unexpected(abs.error());
  FileInfo info;
  if (int err = platform::Stat(*abs, info, true); err != 0) {
    if (err == platform::kNotFound) return Fail(kErrNotFound);
    return std::unexpected(SysError("stat", *abs, err));
  }
  if (info.kind == Kind::kDir) return Fail(kErrIsDir);
  if (info.kind == Kind::kFile && info.size > maxRead_)
    return std::unexpected(TooLarge(info.size, maxRead_));
  auto content = ReadWhole(*abs, maxRead_);
  if (!content) return std::unexpected(content.error());
  ReadResult r;
  r.size = static_cast<std::int64_t>(content->size());
  r.content = std::move(*content);
  return r;
}

Result<bool> Workspace::WriteBytes(const ResolvedPath& path, std::string_view data) const {
  auto abs = CheckWrite(*this, path, data.size());
  if (!abs) return std::unexpected(abs.error());
  std::lock_guard lock(internal::WriteLock(LockKey(*abs)));
  return WriteChecked(*abs, [data](BufferedWriter& sink) { return sink.Write(data); });
}

Result<std::int64_t> Workspace::Edit(const ResolvedPath& path, std::string_view sent,
                                     std::string_view oldString, std::string_view newString,
                                     bool replaceAll) const {
  if (oldString.empty()) return Fail("oldString 不能为空");
  const Result<std::string> abs = path.Existing();
  if (!abs) return std::unexpected(abs.error());
  // Read, change and write under one lock, so that concurrent edits of the
  // file cannot lose one another's change.
  std::lock_guard lock(internal::WriteLock(LockKey(*abs)));
  auto read = Read(path);
  if (!read) return std::unexpected(read.error());
  const std::string& content = read->content;

  std::int64_t n = 0;
  for (std::size_t pos = content.find(oldString); pos != std::string::npos;
       pos = content.find(oldString, pos + oldString.size()))
    ++n;
  if (n == 0) return Fail("未在 " + std::string(sent) + " 中找到 oldString");
  if (n > 1 && !replaceAll)
    return Fail("oldString 在 " + std::string(sent) + " 中出现 " + std::to_string(n) +
                " 次；如需全部替换请设置 replaceAll=true");

  // The new text goes to the file piece by piece, never whole in memory.
  const auto count = static_cast<std::size_t>(n);
  const std::size_t newSize = content.size() - count * oldString.size() + count * newString.size();
  auto target = CheckWrite(*this, path, newSize);
  if (!target) return std::unexpected(target.error());
  auto written = WriteChecked(*target, [&](BufferedWriter& sink) -> Result<void> {
    std::size_t from = 0;
    for (std::size_t pos = content.find(oldString); pos != std::string::npos;
         pos = content.find(oldString, from)) {
      if (auto ok = sink.Write(std::string_view(content).substr(from, pos - from)); !ok) return ok;
      if (auto ok = sink.Write(newString); !ok) return ok;
      from = pos + oldString.size();
    }
    return sink.Write(std::string_view(content).substr(from));
  });
  if (!written) return std::unexpected(written.error());
  return replaceAll ? n : 1;
}

}  // namespace korvi::workspace

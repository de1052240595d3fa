// The temporary file, its commit, and the replace driver: see atomic_file.h.
#include "platform/atomic_file.h"

#include <atomic>
#include <cstdint>
#include <random>
#include <utility>

#include "platform/error.h"
#include "platform/path.h"

namespace korvi::platform {
namespace {

// Bytes of the target's name kept in the temporary name, which so stays
// within the name limit.
constexpr std::size_t kNameKept = 200;
// Create tries this many names at most; only a name clash (kExists) leads to another try, and any
// other error ends the loop at once.
constexpr int kAttempts = 9;

// The counter is seeded once per process from random_device, and fetch_add gives each concurrent
// call its own input. The mixed value's low 48 bits become twelve hex digits, lowest digit first.
std::string RandomSuffix() {
  static std::atomic<std::uint64_t> counter{std::random_device{}()};
  // splitmix64 of a counter: unique in the process, unpredictable enough
  // to avoid clashing with names left by another process.
  std::uint64_t z = counter.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(12, '0');
  for (char& c : s) {
    c = kHex[z & 15];
    z >>= 4;
  }
  return s;
}

}  // namespace

// The directory part keeps its trailing separator, so target "a/b/notes.txt" gives stem
// "a/b/.notes.txt.tmp-". A target with no separator gives ".notes.txt.tmp-" in the current
// directory. Only the first kNameKept bytes of the name are kept.
Result<AtomicFile> AtomicFile::Create(const std::string& target, const std::string& shown) {
  const std::size_t slash = LastSeparator(target);
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string stem = dir + "." + name.substr(0, kNameKept) + ".tmp-";
  // The replacement grants no more than writing in place: a file this user
  // may not write is refused with the error opening it would give.
  if (const int err = CheckWritable(target, true); err != 0)
    return std::unexpected(SysError("open", shown, err));
  // A clash with a leftover or concurrent name just draws a new suffix. The error from the last
  // attempt is the one reported.
  for (int attempt = 1;; ++attempt) {
    std::string temp = stem + RandomSuffix();
    File file;
    const int err = CreateExclusive(temp, file);
    if (err == 0) return AtomicFile(std::move(file), std::move(temp), target, shown);
    if (err != kExists || attempt == kAttempts) {
      return std::unexpected(SysError("open", shown, err));
    }
  }
}

AtomicFile::AtomicFile(File file, std::string temp, std::string target, std::string shown)
    : file_(std::move(file)),
      temp_(std::move(temp)),
      target_(std::move(target)),
      shown_(std::move(shown)) {}

// The moved-from object's temp_ is cleared so that its destructor does not remove the file this
// object now owns.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : file_(std::move(other.file_)),
      temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      shown_(std::move(other.shown_)) {
  other.temp_.clear();
}

// The file is closed before removal. temp_ is empty once Commit has renamed it, after a failed
// Commit, or after a move, so the destructor removes nothing in those cases.
AtomicFile::~AtomicFile() {
  file_.Close();
  if (!temp_.empty()) RemoveFile(temp_);
}

Error AtomicFile::Failure(std::string_view op, int err) const { return SysError(op, shown_, err); }

Result<void> AtomicFile::Write(std::string_view data) {
  if (int err = WriteAll(file_, data); err != 0) return std::unexpected(Failure("write", err));
  return {};
}

Result<void> AtomicFile::Chmod(std::uint32_t mode) {
  if (int err = SetMode(file_, mode); err != 0) return std::unexpected(Failure("chmod", err));
  return {};
}

// SetOwner's result is ignored, so a refused change leaves the file with the creating user as
// owner.
void AtomicFile::Chown(std::uint32_t uid, std::uint32_t gid) { SetOwner(file_, uid, gid); }

// The content is synced before the rename so the name never points at data not yet on disk. temp_
// is cleared on every path, so the destructor never removes a name that is now the target's.
Result<void> AtomicFile::Commit() {
  // A failure removes the temporary file at once.
  const auto fail = [this](std::string_view op, int err) {
    file_.Close();
    RemoveFile(temp_);
    temp_.clear();
    return std::unexpected(Failure(op, err));
  };
  if (int err = Sync(file_); err != 0) return fail("sync", err);
  if (int err = file_.Close(); err != 0) return fail("close", err);
  if (int err = Replace(temp_, target_); err != 0) return fail("rename", err);
  temp_.clear();
  const std::size_t slash = LastSeparator(target_);
  // "notes.txt" syncs ".", "/notes.txt" syncs "/", and "a/b/notes.txt" syncs "a/b". A sync failure
  // here is not reported, because the replacement has already happened.
  SyncDir(slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash));
  return {};
}

Result<void> ReplaceFile(const std::string& path, const std::string& shown,
                         const AtomicFill& produce, const ReplaceOptions& options) {
  // Links are followed first so the temporary file lands beside the real file and the link itself
  // is kept.
  auto dest = FollowLinks(path, shown);
  if (!dest) return std::unexpected(dest.error());
  const std::string_view base = BaseOf(*dest);
  if (HasNul(*dest)) return std::unexpected(SysError("open", shown, kInvalid));
  if (base.empty()) return std::unexpected(SysError("open", shown, kIsDir));
  if (base.size() > kNameMax) return std::unexpected(SysError("open", shown, kNameTooLong));

  FileInfo looked;
  const FileInfo* old = options.old;
  // Without options.known the target is stat'ed here. A failed stat treats it as new, so it gets
  // newMode and no owner change.
  if (!options.known) old = Stat(*dest, looked, true) == 0 ? &looked : nullptr;

  auto file = AtomicFile::Create(*dest, shown);
  if (!file) return std::unexpected(file.error());
  // A failing produce returns its own error. The AtomicFile destructor then removes the temporary
  // file.
  if (auto ok = produce(*file); !ok) return ok;
  std::uint32_t mode = options.newMode;
  if (old != nullptr) {
    mode = old->mode;
    // The owner is copied only when the old file belongs to someone else; otherwise the creating
    // user already owns it.
    if (options.keepOwner && OwnedByOther(*old)) file->Chown(old->uid, old->gid);
  }
  if (auto ok = file->Chmod(mode); !ok) return ok;
  return file->Commit();
}

}  // namespace korvi::platform

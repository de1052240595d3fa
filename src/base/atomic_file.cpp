#include "base/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>
#include <utility>

namespace korvi {
namespace {

// Bytes of the target's name kept in the temporary name, which so stays
// within NAME_MAX.
constexpr std::size_t kNameKept = 200;
constexpr int kAttempts = 9;

// A long text goes to the file in pieces: a single call for all of it makes
// the kernel take large page-cache blocks, which on a virtual machine are
// often memory the host has not backed yet (16 MiB: 25-30 ms instead of 3
// in a third of the writes); pieces of this size measured steady.
constexpr std::size_t kWritePiece = 256 << 10;

std::string randomSuffix() {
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

Error platformError(std::string_view op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + std::system_category().message(err)};
}

// Makes a rename in `dir` durable; best effort.
void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const int ignored = ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(const std::string& target, const std::string& shown) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string stem = dir + "." + name.substr(0, kNameKept) + ".tmp-";
  // The replacement grants no more than writing in place: a file this user
  // may not write is refused with the error opening it would give.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EPERM)) {
    return std::unexpected(platformError("open", shown, errno));
  }
  for (int attempt = 1;; ++attempt) {
    std::string temp = stem + randomSuffix();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return AtomicFile(fd, std::move(temp), target, shown);
    if (errno != EEXIST || attempt == kAttempts) {
      return std::unexpected(platformError("open", shown, errno));
    }
  }
}

AtomicFile::AtomicFile(int fd, std::string temp, std::string target, std::string shown)
    : fd_(fd), temp_(std::move(temp)), target_(std::move(target)), shown_(std::move(shown)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      shown_(std::move(other.shown_)) {
  other.temp_.clear();
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Error AtomicFile::failure(std::string_view op, int err) const {
  return platformError(op, shown_, err);
}

Result<void> AtomicFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), std::min(data.size(), kWritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> AtomicFile::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return std::unexpected(failure("chmod", errno));
  return {};
}

void AtomicFile::Chown(uid_t uid, gid_t gid) {
  [[maybe_unused]] const int ignored = ::fchown(fd_, uid, gid);
}

Result<void> AtomicFile::Commit() {
  // A failure removes the temporary file at once.
  const auto fail = [this](std::string_view op, int err) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(temp_.c_str());
    temp_.clear();
    return std::unexpected(failure(op, err));
  };
  if (::fsync(fd_) != 0) return fail("sync", errno);
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return fail("close", errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail("rename", errno);
  temp_.clear();
  const std::size_t slash = target_.rfind('/');
  syncDir(slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash));
  return {};
}

}  // namespace korvi

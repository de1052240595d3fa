// The template root: every file operation of the template tools goes through
// one Workspace, which confines paths to the root (by lexical rules, before
// the disk is touched), enforces the extension whitelist and the upload
// limit, and reports workspace paths ("/"-rooted, forward slashes).
// Thread-safety: a Workspace is immutable after NewWorkspace; its operations
// may run concurrently. Writes and edits of one path are serialised inside
// the process, and every write replaces the file atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/defaults.h"
#include "base/progress.h"
#include "base/result.h"

namespace korvi::workspace {

using korvi::DefaultExtensions;
using korvi::kDefaultMaxUpload;

// The largest listing reply: a message line's limit (64 MiB), which no
// client reads beyond.
inline constexpr std::size_t kMaxListing = 64u << 20;
// The largest file a read takes whole: what one reply can carry (a message
// line's limit, 64 MiB). Writes have a limit of their own (maxUpload).
inline constexpr std::int64_t kMaxRead = std::int64_t{64} << 20;

// Fixed messages.
inline constexpr const char* kErrOutsideRoot = "路径越界或不被允许";
inline constexpr const char* kErrExtNotAllowed = "扩展名不在允许范围内";
inline constexpr const char* kErrIsDir = "目标是一个目录";
inline constexpr const char* kErrNotFound = "目标不存在";

namespace internal {
class Lister;
}

// One entry of a listing, as views into the Listing that holds it.
struct Entry {
  std::string_view name;
  std::string_view path;  // workspace path
  bool dir = false;
  std::int64_t size = 0;      // 0 for directories
  std::string_view modified;  // RFC 3339, local time, whole seconds
};

// The entries of a listing, packed: a fixed-size record per entry and two
// text arenas, one for the paths (a name is the tail of its path) and one
// for the time texts (entries of the same second share one). About 32 bytes
// per entry plus its path. Read-only once built; copying it copies it all.
class Entries {
 public:
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  Entry operator[](std::size_t i) const {
    const Record& r = records_[i];
    std::string_view path(paths_.data() + r.pathOff, r.pathLen);
    return Entry{path.substr(r.pathLen - r.nameLen), path, r.dir, r.size,
                 std::string_view(times_.data() + r.timeOff, r.timeLen)};
  }

  class ConstIterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    ConstIterator() = default;
    ConstIterator(const Entries* e, std::size_t i) : e_(e), i_(i) {}
    Entry operator*() const { return (*e_)[i_]; }
    ConstIterator& operator++() {
      ++i_;
      return *this;
    }
    ConstIterator operator++(int) {
      ConstIterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const ConstIterator& o) const { return i_ == o.i_; }

   private:
    const Entries* e_ = nullptr;
    std::size_t i_ = 0;
  };
  ConstIterator begin() const { return {this, 0}; }
  ConstIterator end() const { return {this, records_.size()}; }

 private:
  friend class internal::Lister;
  struct Record {
    std::uint64_t pathOff;
    std::int64_t size;
    std::uint32_t pathLen;
    std::uint32_t timeOff;
    std::uint16_t nameLen;
    std::uint8_t timeLen;
    bool dir;
  };
  std::vector<Record> records_;
  std::string paths_;
  std::string times_;
};

struct Listing {
  Entries entries;
  std::string path;  // the normalised path that was listed
};

struct ReadResult {
  std::string content;
  std::int64_t size = 0;
};

// The workspace path a client path denotes ("" -> "/", "a\\b\\..\\c.css" -> "/a/c.css").
std::string NormalizeRel(std::string_view path);

// The extension of the last element as written, dot included ("" if none).
std::string ExtOf(std::string_view path);

// A path of the workspace resolved once for a whole call: its normalised
// form (as replies and the whitelist see it) and its place on disk, or why
// it has none (outside the root, or a name the platform refuses). The
// refusal waits until the place is needed, so that checks of the name come
// first.
struct ResolvedPath {
  std::string rel;          // NormalizeRel of the path as sent
  Result<std::string> abs;  // the place of `rel`
  // The path as sent held a NUL byte, which a ".." may have taken out of
  // `rel`: reads refuse it (Existing), writes go by `rel`.
  bool sentNul = false;
  // The place of a file that is read or listed.
  Result<std::string> Existing() const;
};

class Workspace {
 public:
  // Creates the directory (0755, with parents) and builds the record.
  // `maxUpload` bounds what one write stores, `maxRead` what one read takes
  // (each: its default when not above 0).
  // Errors: "创建模板目录失败：<reason>", or the platform's error.
  static Result<std::shared_ptr<const Workspace>> New(std::string_view dir,
                                                      const std::vector<std::string>& exts,
                                                      std::int64_t maxUpload,
                                                      std::int64_t maxRead = kMaxRead);

  const std::string& Root() const { return root_; }
  std::int64_t MaxUpload() const { return maxUpload_; }
  std::int64_t MaxRead() const { return maxRead_; }
  const std::vector<std::string>& Exts() const { return exts_; }

  ResolvedPath ResolvePath(std::string_view path) const;
  // The place of a path that is read or listed.
  Result<std::string> Resolve(std::string_view path) const { return ResolvePath(path).Existing(); }
  std::string RelOf(std::string_view abs) const;
  bool ExtAllowed(std::string_view path) const;

  // The entries of a directory (or, recursive, of its whole subtree),
  // hidden names left out, links listed but never followed, directories
  // first, then by path bytes. The listed path itself may be a link to a
  // directory. On failure the error is returned; on success Listing::path
  // is the normalised path. A listing whose reply would pass `maxBytes`
  // (names, paths, times and each entry's fixed part) is refused as soon as
  // it does: "列表超过上限 N 字节：请列出其中的子目录，或不用 recursive".
  // A recursive walk reports the entries found so far to `progress`.
  Result<Listing> List(std::string_view path, bool recursive, std::size_t maxBytes = kMaxListing,
                       const Progress& progress = {}) const;
  // The whole file, regular files only; neither the whitelist nor the upload
  // limit applies. A file larger than the read limit, which no reply could
  // carry, is refused before it is read ("文件大小 N 字节，超过读取上限 M
  // 字节"). Paths beyond PATH_MAX are opened through descriptors.
  Result<ReadResult> Read(const ResolvedPath& path) const;
  Result<ReadResult> Read(std::string_view path) const { return Read(ResolvePath(path)); }
  // Replaces the file atomically (hidden temporary file beside it, then
  // rename): an existing file keeps its mode, a new one gets 0644, a link
  // keeps pointing at the file it names. A file this user may not write is
  // refused with the system's permission error. Returns `created`.
  Result<bool> WriteBytes(const ResolvedPath& path, std::string_view data) const;
  Result<bool> WriteBytes(std::string_view path, std::string_view data) const {
    return WriteBytes(ResolvePath(path), data);
  }
  // Read, replace and write under the path's lock; messages quote `sent`,
  // the path as sent. The read has the read limit, the edited text the
  // upload limit. Returns the number of replacements.
  Result<std::int64_t> Edit(const ResolvedPath& path, std::string_view sent,
                            std::string_view oldString, std::string_view newString,
                            bool replaceAll) const;
  Result<std::int64_t> Edit(std::string_view path, std::string_view oldString,
                            std::string_view newString, bool replaceAll) const {
    return Edit(ResolvePath(path), path, oldString, newString, replaceAll);
  }
  Result<void> Mkdir(std::string_view path) const;
  // A link is removed, never what it names.
  Result<void> Delete(std::string_view path, bool recursive) const;
  // Never replaces an existing directory, even an empty one, nor a file
  // this user may not write.
  Result<void> Move(std::string_view from, std::string_view to) const;

 private:
  Workspace() = default;
  // The place of a normalised path ("/a/b").
  Result<std::string> Place(std::string_view normalized) const;
  std::string root_;
  std::vector<std::string> exts_;
  std::set<std::string> extSet_;
  std::int64_t maxUpload_ = kDefaultMaxUpload;
  std::int64_t maxRead_ = kMaxRead;
};

// Base64 with the standard alphabet: padded first, then unpadded; CR and LF
// skipped. Error: "illegal base64 data at input byte N" (N from the unpadded
// attempt, zero-based offset into `in`).
Result<std::string> DecodeBase64(std::string_view in);

}  // namespace korvi::workspace

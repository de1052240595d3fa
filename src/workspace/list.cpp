// Directory listing: one directory or a whole subtree, hidden names left
// out, links listed but never followed, directories first, then byte order.
//
// The walk opens every directory relative to its parent (platform::Dir), so
// a tree deeper than the platform's path limit is listed whole, and it
// holds few directories open at once: a directory's descriptor is closed when its last
// subdirectory is entered, and beyond kMaxOpenDirs the shallowest ones are
// closed and opened again, step by step from an open ancestor, when needed.
// A listing whose reply would pass a limit (the longest message line) ends
// in an error as soon as it does, so its memory stays below that limit.
#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/dir.h"
#include "workspace/internal.h"
#include "workspace/workspace.h"

namespace korvi::workspace {

namespace internal {

namespace {

constexpr std::size_t kMaxOpenDirs = 64;
constexpr std::uint32_t kListedDir = UINT32_MAX;
// What an entry's reply holds beside its name and path: the keys, the time
// text and the layout.
constexpr std::size_t kEntryText = 120;

using platform::Dir;
using platform::Vanished;

}  // namespace

// Builds the packed entries of one listing. `abs` is the absolute path of
// the listed directory, `prefix` its workspace path with a trailing "/".
class Lister {
 public:
  Lister(Entries& out, const std::string& abs, const std::string& prefix, std::size_t maxBytes,
         const Progress& progress)
      : out_(out), abs_(abs), prefix_(prefix), maxBytes_(maxBytes), progress_(progress) {}
  Lister(const Lister&) = delete;
  Lister& operator=(const Lister&) = delete;

  // Lists the open directory `dir` (taken), and with `recursive` its whole
  // subtree, then sorts the entries. A recursive walk reports the entries
  // found so far after each directory.
  Result<void> Run(Dir dir, bool recursive) {
    recursive_ = recursive;
    frames_.push_back({std::move(dir), kListedDir, 0});
    ++open_;
    if (auto ok = ReadDir(0); !ok) return ok;
    const bool report = recursive_ && progress_.Wanted();
    if (report) ReportFound();
    while (recursive_ && !frames_.empty()) {
      if (auto ok = Step(); !ok) return ok;
      if (report) ReportFound();
    }
    Sort();
    return {};
  }

 private:
  // A directory of the walk whose subdirectories are pending. Its pending
  // subdirectories are pending_[pendBegin, next frame's pendBegin).
  struct Frame {
    Dir dir;              // closed for a while to save descriptors
    std::uint32_t entry;  // its entry, kListedDir for the listed directory
    std::size_t pendBegin;
  };

  std::string_view PathOf(std::uint32_t entry) const {
    if (entry == kListedDir) return prefix_;
    const Entries::Record& r = out_.records_[entry];
    return std::string_view(out_.paths_).substr(r.pathOff, r.pathLen);
  }
  // The absolute path of a directory of the walk, for messages.
  std::string AbsOf(std::uint32_t entry) const {
    if (entry == kListedDir) return abs_;
    std::string_view rel = PathOf(entry).substr(prefix_.size());
    std::string out = abs_;
    if (out != "/") out += '/';
    out.append(rel);
    return out;
  }

  // Takes the next pending subdirectory of the top frame and reads it.
  Result<void> Step() {
    Frame& top = frames_.back();
    if (pending_.size() == top.pendBegin) {
      CloseFrame(top);
      frames_.pop_back();
      return {};
    }
    const std::uint32_t child = pending_.back();
    pending_.pop_back();
    if (!top.dir.IsOpen()) {
      if (auto ok = Reopen(frames_.size() - 1); !ok) return ok;
      if (!frames_.back().dir.IsOpen()) {  // gone meanwhile: its subtree is left out
        pending_.resize(frames_.back().pendBegin);
        return {};
      }
    }
    const Frame& parent = frames_.back();
    const Entries::Record& r = out_.records_[child];
    const std::string name(out_.paths_, r.pathOff + r.pathLen - r.nameLen, r.nameLen);
    Dir dir;
    if (int err = parent.dir.OpenChild(name.c_str(), true, dir); err != 0) {
      if (Vanished(err)) return {};
      return std::unexpected(SysError("open", AbsOf(child), err));
    }
    // The parent's last subdirectory: it is not needed any more.
    if (pending_.size() == parent.pendBegin && frames_.size() > 1) {
      CloseFrame(frames_.back());
      frames_.pop_back();
    }
    frames_.push_back({std::move(dir), child, pending_.size()});
    ++open_;
    if (open_ > kMaxOpenDirs) CloseShallowest();
    return ReadDir(frames_.size() - 1);
  }

  void CloseFrame(Frame& f) {
    if (!f.dir.IsOpen()) return;
    f.dir = Dir();
    --open_;
  }

  // Closes the descriptor of the shallowest open frame but the first.
  void CloseShallowest() {
    for (std::size_t i = 1; i + 1 < frames_.size(); ++i) {
      if (frames_[i].dir.IsOpen()) {
        CloseFrame(frames_[i]);
        return;
      }
    }
  }

  // Opens frame `i` again, one element at a time from the nearest open frame
  // below it. A directory that vanished leaves the frame closed.
  Result<void> Reopen(std::size_t i) {
    std::size_t base = i;
    while (!frames_[base].dir.IsOpen()) --base;  // the first frame is never closed
    std::string_view from = PathOf(frames_[base].entry);
    std::string rel(PathOf(frames_[i].entry).substr(from.size() + (base == 0 ? 0 : 1)));
    const Dir* at = &frames_[base].dir;
    Dir dir;
    for (std::size_t b = 0; b < rel.size();) {
      std::size_t end = rel.find('/', b);
      if (end == std::string::npos) end = rel.size();
      const std::string elem = rel.substr(b, end - b);
      Dir next;
      if (int err = at->OpenChild(elem.c_str(), true, next); err != 0) {
        if (Vanished(err)) return {};
        return std::unexpected(SysError("open", AbsOf(frames_[i].entry), err));
      }
      dir = std::move(next);
      at = &dir;
      b = end + 1;
    }
    frames_[i].dir = std::move(dir);
    ++open_;
    if (open_ > kMaxOpenDirs) CloseShallowest();
    return {};
  }

  // Adds the visible entries of frame `i`'s directory; with recursion, its
  // subdirectories become pending.
  Result<void> ReadDir(std::size_t i) {
    Dir& dir = frames_[i].dir;
    base_.assign(PathOf(frames_[i].entry));
    if (frames_[i].entry != kListedDir) base_ += '/';
    for (;;) {
      std::string_view name;
      bool more = false;
      if (int err = dir.Next(name, more); err != 0)
        return std::unexpected(SysError("readdirent", AbsOf(frames_[i].entry), err));
      if (!more) break;
      if (name[0] == '.') continue;  // hidden: not listed, not descended
      FileInfo info;
      if (dir.StatChild(name.data(), info) != 0) continue;
      if (auto ok = Add(name, info); !ok) return ok;
    }
    // Subdirectories are entered in name order.
    const char* text = out_.paths_.data();
    std::sort(pending_.begin() + static_cast<std::ptrdiff_t>(frames_[i].pendBegin), pending_.end(),
              [&](std::uint32_t a, std::uint32_t b) {
                return Less(text, out_.records_[b], out_.records_[a]);
              });
    return {};
  }

  Result<void> Add(std::string_view name, const FileInfo& info) {
    const std::size_t nameLen = name.size();
    const std::size_t pathLen = base_.size() + nameLen;
    if (pathLen > UINT32_MAX || out_.records_.size() >= kListedDir)
      return std::unexpected(SysError("open", abs_, platform::kNameTooLong));
    // The reply holds each entry's name, path and time and a fixed part.
    bytes_ += nameLen + pathLen + kEntryText;
    if (bytes_ > maxBytes_)
      return Fail("列表超过上限 " + std::to_string(maxBytes_) +
                  " 字节：请列出其中的子目录，或不用 recursive");
    Entries::Record r{};
    r.dir = info.kind == Kind::kDir;
    r.size = r.dir ? 0 : info.size;
    r.pathOff = out_.paths_.size();
    r.pathLen = static_cast<std::uint32_t>(pathLen);
    r.nameLen = static_cast<std::uint16_t>(nameLen);
    if (!haveTime_ || info.mtime != timeSeconds_) {
      const std::string text = FormatTime(info.mtime);
      timeOff_ = static_cast<std::uint32_t>(out_.times_.size());
      timeLen_ = static_cast<std::uint8_t>(text.size());
      out_.times_ += text;
      timeSeconds_ = info.mtime;
      haveTime_ = true;
    }
    r.timeOff = timeOff_;
    r.timeLen = timeLen_;
    out_.paths_.append(base_).append(name);
    if (r.dir && recursive_) pending_.push_back(static_cast<std::uint32_t>(out_.records_.size()));
    out_.records_.push_back(r);
    return {};
  }

  void ReportFound() const {
    const std::size_t n = out_.records_.size();
    progress_.Report(n, std::nullopt, "已列出 " + std::to_string(n) + " 项");
  }

  // Path byte order of two records whose paths are in `text`.
  static bool Less(const char* text, const Entries::Record& a, const Entries::Record& b) {
    const int c = std::memcmp(text + a.pathOff, text + b.pathOff, std::min(a.pathLen, b.pathLen));
    return c != 0 ? c < 0 : a.pathLen < b.pathLen;
  }

  // Directories first, then by path bytes.
  void Sort() {
    const char* text = out_.paths_.data();
    std::sort(out_.records_.begin(), out_.records_.end(),
              [text](const Entries::Record& a, const Entries::Record& b) {
                if (a.dir != b.dir) return a.dir;
                return Less(text, a, b);
              });
  }

  Entries& out_;
  const std::string& abs_;
  const std::string& prefix_;
  const std::size_t maxBytes_;
  const Progress& progress_;
  std::size_t bytes_ = 0;
  std::vector<Frame> frames_;
  std::vector<std::uint32_t> pending_;
  std::string base_;
  std::size_t open_ = 0;
  bool recursive_ = false;
  bool haveTime_ = false;
  std::int64_t timeSeconds_ = 0;
  std::uint32_t timeOff_ = 0;
  std::uint8_t timeLen_ = 0;
};

}  // namespace internal

Result<Listing> Workspace::List(std::string_view path, bool recursive, std::size_t maxBytes,
                                const Progress& progress) const {
  Listing listing;
  listing.path = NormalizeRel(path);
  auto abs = Resolve(listing.path);
  if (!abs) return std::unexpected(abs.error());
  platform::FileInfo info;
  if (int err = platform::Stat(*abs, info, true); err != 0) {
    if (err == platform::kNotFound) return Fail(kErrNotFound);
    return std::unexpected(internal::SysError("stat", *abs, err));
  }
  if (info.kind != platform::Kind::kDir) return Fail(listing.path + " 不是目录");

  platform::Dir dir;
  if (int err = platform::Dir::Open(*abs, dir); err != 0)
    return std::unexpected(internal::SysError("open", *abs, err));
  const std::string prefix = listing.path == "/" ? "/" : listing.path + "/";
  internal::Lister lister(listing.entries, *abs, prefix, maxBytes, progress);
  if (auto ok = lister.Run(std::move(dir), recursive); !ok) return std::unexpected(ok.error());
  return listing;
}

}  // namespace korvi::workspace

// Path rules of the workspace: lexical cleaning, confinement to the root,
// workspace paths, the extension whitelist and the construction of a
// Workspace.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "workspace/internal.h"
#include "workspace/winpath.h"
#include "workspace/workspace.h"

namespace korvi::workspace {

namespace {

using internal::cleanPath;

// Encodes the code point as UTF-8 in one to four bytes chosen by its range; for example 0x3AC
// takes the two-byte branch: 0xC0|(0x3AC>>6) is 0xCE and 0x80|(0x3AC&0x3F) is 0xAC.
void appendRune(std::string& out, long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// True for the code points of [lo, hi] at an even distance from lo, the blocks where each capital
// is directly followed by its small letter.
bool evenUpper(long cp, long lo, long hi) { return cp >= lo && cp <= hi && (cp - lo) % 2 == 0; }

long lowerRune(long cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0xC0) return cp;
  // Latin-1 capitals 0xC0 to 0xDE sit 32 below their small letters; 0xD7 in that span has no lower
  // case and is kept.
  if (cp <= 0xDE) return cp == 0xD7 ? cp : cp + 32;
  if (cp == 0x130) return 'i';
  if (cp == 0x178) return 0xFF;
  // Alternating blocks of Latin Extended-A: the small letter is the next code point, e.g. 0x100
  // becomes 0x101.
  if (evenUpper(cp, 0x100, 0x136) || evenUpper(cp, 0x139, 0x147) || evenUpper(cp, 0x14A, 0x176) ||
      evenUpper(cp, 0x179, 0x17D))
    return cp + 1;
  if (cp == 0x386) return 0x3AC;
  // Greek accented capitals whose small letters are not at a fixed distance of 32: 0x388 plus 37
  // is 0x3AD.
  if (cp >= 0x388 && cp <= 0x38A) return cp + 37;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 63;
  // 0x3A2 is skipped because the span 0x391 to 0x3AB has no capital there.
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  // Cyrillic 0x400 to 0x40F lower to 0x450 to 0x45F (plus 80), while 0x410 to 0x42F use plus 32,
  // e.g. 0x414 to 0x434.
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp == 0x4C0) return 0x4CF;
  if (evenUpper(cp, 0x460, 0x480) || evenUpper(cp, 0x48A, 0x4BE) || evenUpper(cp, 0x4C1, 0x4CD) ||
      evenUpper(cp, 0x4D0, 0x52E))
    return cp + 1;
  return cp;
}

// Extension of the last element without its dot, lower-cased; "" if none.
std::string extKey(std::string_view path) {
  // extOf keeps the dot, so ".TXT" becomes "TXT" after the substr and then "txt".
  std::string ext = extOf(path);
  if (ext.empty()) return {};
  return internal::toLower(std::string_view(ext).substr(1));
}

// The working directory as the shell reports it when $PWD names it.
Result<std::string> workingDir() {
  const char* pwd = std::getenv("PWD");
  // $PWD is used only when it is absolute and names the same device and inode as ".", so a path
  // through a link keeps the form the shell shows.
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat a {
    }, b{};
    if (::stat(pwd, &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
      return std::string(pwd);
  }
  std::string buf(256, '\0');
  // Starts at 256 bytes and doubles while getcwd reports ERANGE; any other errno ends in an error.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail("getwd: " + internal::errnoText(errno));
    buf.resize(buf.size() * 2);
  }
  // Cuts the buffer at the NUL that getcwd wrote.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

namespace internal {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot is the length of the prefix that ".." may not remove: the root "/" or the leading "../"
  // run of a relative path.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  auto sep = [&](std::size_t k) { return k == n || path[k] == '/'; };
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && sep(r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && sep(r + 2)) {
      r += 2;
      // Drops the last element but stops at dotdot; for "a/../../b" the first ".." empties "a",
      // the second cannot back up, so ".." is kept and the result is "../b".
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

bool relPath(std::string_view basePath, std::string_view targPath, std::string& out) {
  std::string base = cleanPath(basePath), targ = cleanPath(targPath);
  if (targ == base) {
    out = ".";
    return true;
  }
  if (base == ".") base.clear();
  const bool baseRooted = !base.empty() && base[0] == '/';
  const bool targRooted = !targ.empty() && targ[0] == '/';
  // A rooted and an unrooted path have no relative path between them.
  if (baseRooted != targRooted) return false;
  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Walks both paths one element at a time while they match; b0 and t0 then mark the first
    // differing element.
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A base that still has ".." left cannot be climbed out of lexically.
  if (base.compare(b0, bi - b0, "..") == 0) return false;
  if (b0 != bl) {
    // One ".." for each base element left: base "/r/a" and target "/r/b/c" give "../b/c".
    out = "..";
    for (std::size_t k = b0; k < bl; ++k)
      if (base[k] == '/') out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return true;
  }
  out = targ.substr(t0);
  return true;
}

std::string dirOf(std::string_view abs) {
  std::size_t slash = abs.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(abs.substr(0, slash));
}

std::string_view baseOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    // A byte that does not start valid UTF-8 is copied unchanged and the loop moves by the length
    // DecodeRune reports.
    long cp = DecodeRune(s, i, len);
    if (cp < 0) {
      out.push_back(s[i]);
    } else {
      appendRune(out, lowerRune(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace internal

// Always returns a rooted, cleaned path: "a\..\..\b" becomes "/b", so ".." can never climb above
// "/".
std::string normalizeRel(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty()) return "/";
  if (p[0] == '/') p.erase(0, 1);
  return cleanPath("/" + p);
}

std::string extOf(std::string_view path) {
  // Scans back from the end and stops at either separator, so "x.tar.gz" gives ".gz" and "a.d/b"
  // gives "".
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

Result<std::shared_ptr<const Workspace>> Workspace::New(std::string_view dir,
                                                        const std::vector<std::string>& exts,
                                                        std::int64_t maxUpload) {
  std::string d = dir.empty() ? std::string("templates") : std::string(dir);
  if (internal::hasNul(d))
    return Fail("创建模板目录失败：mkdir " + d + ": " + internal::errnoText(EINVAL));
  // The directory is created before its absolute root is worked out; an existing one is kept.
  if (auto made = internal::mkdirAll(d); !made)
    return Fail("创建模板目录失败：" + made.error().message);

  std::shared_ptr<Workspace> ws(new Workspace());
#if defined(_WIN32)
  // Windows: "C:\x", "C:/x", "\\server\share\t" or relative to the working
  // directory, always in Windows form.
  if (winpath::IsAbs(d)) {
    ws->root_ = winpath::Clean(d);
  } else {
    auto wd = workingDir();
    if (!wd) return std::unexpected(wd.error());
    auto abs = winpath::AbsRoot(d, *wd);
    if (!abs) return std::unexpected(abs.error());
    ws->root_ = std::move(*abs);
  }
#else
  if (d[0] == '/') {
    ws->root_ = cleanPath(d);
  } else {
    auto wd = workingDir();
    if (!wd) return std::unexpected(wd.error());
    ws->root_ = cleanPath(*wd + "/" + d);
  }
#endif
  // Each extension is trimmed, loses one leading dot and is lower-cased; empty keys and duplicates
  // are skipped, so exts_ keeps the first spelling order.
  for (const std::string& raw : exts.empty() ? DefaultExtensions() : exts) {
    std::string_view e = TrimSpace(raw);
    if (!e.empty() && e[0] == '.') e.remove_prefix(1);
    std::string key = internal::toLower(e);
    if (key.empty() || !ws->extSet_.insert(key).second) continue;
    ws->exts_.push_back(std::move(key));
  }
  // A limit of zero or less falls back to kDefaultMaxUpload.
  ws->maxUpload_ = maxUpload > 0 ? maxUpload : kDefaultMaxUpload;
  return std::shared_ptr<const Workspace>(std::move(ws));
}

Result<std::string> Workspace::resolve(std::string_view path) const {
  // No system call can name a path with a NUL byte, and one that stops at
  // it could name a place the text below does not ("..\0x" cut to "..").
  if (internal::hasNul(path)) return Fail(kErrOutsideRoot);
  // normalizeRel always returns a leading "/", which is dropped so the rest can be joined under
  // root_.
  std::string rel = normalizeRel(path).substr(1);
#if defined(_WIN32)
  // Names that Windows would store as something else are refused here; the
  // containment check compares names case-insensitively.
  if (auto names = winpath::CheckNames(rel); !names) return std::unexpected(names.error());
  for (char& c : rel)
    if (c == '/') c = '\\';
  std::string joined = rel.empty() ? root_ : winpath::Clean(root_ + "\\" + rel);
  std::string back;
  if (!winpath::RelPath(root_, joined, back) || back == ".." || back.starts_with("..\\"))
    return Fail(kErrOutsideRoot);
#else
  std::string joined = rel.empty() ? root_ : cleanPath(root_ + "/" + rel);
  std::string back;
  // Even after cleaning, the joined path must lie in root_: a relative path back that is ".." or
  // starts with "../" means it does not.
  if (!internal::relPath(root_, joined, back) || back == ".." || back.starts_with("../"))
    return Fail(kErrOutsideRoot);
#endif
  return joined;
}

std::string Workspace::relOf(std::string_view abs) const {
  std::string rel;
#if defined(_WIN32)
  // When root_ and abs cannot be related the workspace root "/" is returned, as it is for abs
  // equal to root_.
  if (!winpath::RelPath(root_, abs, rel)) return "/";
  for (char& c : rel)
    if (c == '\\') c = '/';
#else
  if (!internal::relPath(root_, abs, rel)) return "/";
#endif
  if (rel == ".") return "/";
  return "/" + rel;
}

bool Workspace::extAllowed(std::string_view path) const {
  std::string key = extKey(path);
  // A path with no extension is never allowed.
  return !key.empty() && extSet_.contains(key);
}

}  // namespace korvi::workspace

// Path rules of the workspace: lexical cleaning, confinement to the root,
// workspace paths, the extension whitelist and the construction of a
// Workspace.
#include "workspace/workspace.h"

#include "base/text.h"
#include "workspace/internal.h"

namespace korvi::workspace {

namespace {

using platform::CleanPath;

// Encodes a code point as UTF-8 in one to four bytes, chosen by its size: 0xE9 is under 0x800 and
// becomes 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void AppendRune(std::string& out, long cp) {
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

// True when cp is in [lo, hi] at an even distance from lo; in the ranges passed to it, that is the
// upper form of an upper/lower pair whose lower form is cp + 1. For example, 0x102 in [0x100,
// 0x136] is at distance 2 and maps to 0x103.
bool EvenUpper(long cp, long lo, long hi) { return cp >= lo && cp <= hi && (cp - lo) % 2 == 0; }

// Maps single code points to lower case by fixed offsets and ranges; anything not matched,
// including every already lower-case value, comes back unchanged.
long LowerRune(long cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0xC0) return cp;
  // In 0xC0..0xDE the lower form is 32 higher, except for 0xD7, which is left as it is.
  if (cp <= 0xDE) return cp == 0xD7 ? cp : cp + 32;
  if (cp == 0x130) return 'i';
  if (cp == 0x178) return 0xFF;
  if (EvenUpper(cp, 0x100, 0x136) || EvenUpper(cp, 0x139, 0x147) || EvenUpper(cp, 0x14A, 0x176) ||
      EvenUpper(cp, 0x179, 0x17D))
    return cp + 1;
  if (cp == 0x386) return 0x3AC;
  // These ranges are not contiguous with their lower forms, so each gets its own offset instead of
  // the +32 rule.
  if (cp >= 0x388 && cp <= 0x38A) return cp + 37;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 63;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp == 0x4C0) return 0x4CF;
  if (EvenUpper(cp, 0x460, 0x480) || EvenUpper(cp, 0x48A, 0x4BE) || EvenUpper(cp, 0x4C1, 0x4CD) ||
      EvenUpper(cp, 0x4D0, 0x52E))
    return cp + 1;
  return cp;
}

// Extension of the last element without its dot, lower-cased; "" if none.
std::string ExtKey(std::string_view path) {
  // ExtOf keeps the dot, so ".CSS" becomes "css"; a name ending in "." gives "." and then "",
  // which ExtAllowed refuses.
  std::string ext = ExtOf(path);
  if (ext.empty()) return {};
  return internal::ToLower(std::string_view(ext).substr(1));
}

}  // namespace

namespace internal {

// Lower-cases by code point rather than byte, so multi-byte letters fold too.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    long cp = DecodeRune(s, i, len);
    // A byte that does not decode is copied through unchanged, and the loop moves on by the length
    // DecodeRune reported.
    if (cp < 0) {
      out.push_back(s[i]);
    } else {
      AppendRune(out, LowerRune(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace internal

// Turns backslashes into slashes and drops one leading slash. Prefixing "/" then gives CleanPath a
// rooted path, so the result always starts with "/": "" and "/" both give "/".
std::string NormalizeRel(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty()) return "/";
  if (p[0] == '/') p.erase(0, 1);
  return CleanPath("/" + p);
}

// Scans back from the end and stops at the first separator, so "a.d/file" has no extension while
// ".hidden" is all extension.
std::string ExtOf(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

Result<std::shared_ptr<const Workspace>> Workspace::New(std::string_view dir,
                                                        const std::vector<std::string>& exts,
                                                        std::int64_t maxUpload,
                                                        std::int64_t maxRead) {
  // An empty dir falls back to the default template directory.
  std::string d(dir.empty() ? kDefaultTemplateDir : dir);
  if (platform::HasNul(d))
    return Fail("创建模板目录失败：mkdir " + d + ": " + platform::ErrorText(platform::kInvalid));

  std::shared_ptr<Workspace> ws(new Workspace());
  // A root in Windows form is made absolute and clean before it is created;
  // elsewhere the name as given is created first.
  if (!platform::kWindowsPaths) {
    if (auto made = internal::MkdirAll(d); !made)
      return Fail("创建模板目录失败：" + made.error().message);
  }
  auto root = platform::AbsoluteDir(d);
  if (!root) return std::unexpected(root.error());
  ws->root_ = std::move(*root);
  if (platform::kWindowsPaths) {
    if (auto made = internal::MkdirAll(ws->root_); !made)
      return Fail("创建模板目录失败：" + made.error().message);
  }
  // Each entry is trimmed and loses one leading dot, then is lower-cased; empty entries and
  // repeats are skipped, so {" .CSS", "css", ""} yields just "css". exts_ keeps first-seen order
  // and extSet_ serves lookups. If every given entry is empty, no extension is allowed.
  for (const std::string& raw : exts.empty() ? DefaultExtensions() : exts) {
    std::string_view e = TrimSpace(raw);
    if (!e.empty() && e[0] == '.') e.remove_prefix(1);
    std::string key = internal::ToLower(e);
    if (key.empty() || !ws->extSet_.insert(key).second) continue;
    ws->exts_.push_back(std::move(key));
  }
  // Zero or negative limits select the defaults.
  ws->maxUpload_ = maxUpload > 0 ? maxUpload : kDefaultMaxUpload;
  ws->maxRead_ = maxRead > 0 ? maxRead : kMaxRead;
  return std::shared_ptr<const Workspace>(std::move(ws));
}

ResolvedPath Workspace::ResolvePath(std::string_view path) const {
  // sentNul is taken from the raw path, because NormalizeRel may have dropped the NUL together
  // with a "..".
  ResolvedPath r{NormalizeRel(path), {}, platform::HasNul(path)};
  r.abs = Place(r.rel);
  return r;
}

Result<std::string> ResolvedPath::Existing() const {
  if (sentNul) return Fail(kErrOutsideRoot);
  return abs;
}

Result<std::string> Workspace::Place(std::string_view normalized) const {
  // No system call can name a path with a NUL byte, and one that stops at
  // it could name a place the text below does not ("..\0x" cut to "..").
  if (platform::HasNul(normalized)) return Fail(kErrOutsideRoot);
  // substr(1) removes the leading "/" of the normalised form. PathBelow's error is passed on; an
  // empty result means the path lies outside the root.
  auto joined = platform::PathBelow(root_, normalized.substr(1));
  if (!joined) return std::unexpected(joined.error());
  if (!*joined) return Fail(kErrOutsideRoot);
  return std::move(**joined);
}

// A path outside the root, or the root itself, maps to "/". Otherwise the relative path is made
// workspace-rooted, for example "a/b" becomes "/a/b".
std::string Workspace::RelOf(std::string_view abs) const {
  std::string rel;
  if (!platform::RelBelow(root_, abs, rel)) return "/";
  if (rel == ".") return "/";
  return "/" + rel;
}

bool Workspace::ExtAllowed(std::string_view path) const {
  std::string key = ExtKey(path);
  // Needs a non-empty extension that is in the whitelist, so names without an extension are never
  // allowed.
  return !key.empty() && extSet_.contains(key);
}

}  // namespace korvi::workspace

// Windows path rules: volumes, cleaning, absolute roots, names Windows would
// not store as given, and case-insensitive relative paths.
#include "platform/winpath.h"

#include <array>
#include <vector>

#include "platform/fold.h"

namespace korvi::platform::winpath {
namespace {

// Both separators count on every platform, since these rules are built and tested everywhere.
bool IsSep(char c) { return c == '/' || c == '\\'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The elements of `p` between separators, without empty ones.
std::vector<std::string_view> Elements(std::string_view p) {
  // Runs of separators give no empty elements: "\a//b\" yields "a" and "b".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && IsSep(p[i])) ++i;
    std::size_t j = i;
    while (j < p.size() && !IsSep(p[j])) ++j;
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

// The volume with "/" turned into "\": "//srv/sh/x" gives "\\srv\sh".
std::string Volume(std::string_view p) {
  std::string v(p.substr(0, VolumeLength(p)));
  for (char& c : v)
    if (c == '/') c = '\\';
  return v;
}

// Only ASCII letters are folded, which is enough for the device names compared with it.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (and the superscript digits that
// Windows takes as well), CONIN$, CONOUT$: the part before the first dot,
// trailing spaces dropped, in any case.
bool IsDevice(std::string_view name) {
  // "nul .txt" has the stem "nul" after the trailing space goes, and so matches NUL.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view d : kPlain)
    if (AsciiEqualFold(stem, d)) return true;
  // COM and LPT need a digit after the three letters; a superscript digit is two bytes, making the
  // stem five long.
  if (stem.size() < 4) return false;
  const std::string_view head = stem.substr(0, 3);
  if (!AsciiEqualFold(head, "COM") && !AsciiEqualFold(head, "LPT")) return false;
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";  // ¹ ² ³
}

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

// "//srv/share/x": the first loop stops at 5 after "srv", the second at 11 after "share", so 11 is
// returned.
std::size_t VolumeLength(std::string_view p) {
  if (p.size() >= 2 && IsLetter(p[0]) && p[1] == ':') return 2;
  // \\server\share: two separators, a server name, a separator, a share name.
  if (p.size() >= 5 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2])) {
    std::size_t i = 2;
    while (i < p.size() && !IsSep(p[i])) ++i;
    // No share name ("\\srv" or "\\srv\\x") means no UNC volume.
    if (i + 1 >= p.size() || IsSep(p[i + 1])) return 0;
    ++i;
    while (i < p.size() && !IsSep(p[i])) ++i;
    return i;
  }
  return 0;
}

// "C:x" and bare "C:" name a drive's working directory, not its root, so they are not absolute.
bool IsAbs(std::string_view p) {
  const std::size_t v = VolumeLength(p);
  if (v == 0) return false;
  if (v > 2) return true;  // UNC: always rooted
  return p.size() > 2 && IsSep(p[2]);
}

std::string Clean(std::string_view p) {
  const std::size_t v = VolumeLength(p);
  std::string out = Volume(p);
  const std::string_view rest = p.substr(v);
  const bool rooted = v > 2 || (!rest.empty() && IsSep(rest[0]));
  std::vector<std::string_view> kept;
  // Leading ".." of a relative path are counted so that a later ".." does not pop them:
  // "../../a/.." cleans to "..\..".
  std::size_t fixed = 0;  // leading ".." of a relative path that stay
  for (std::string_view e : Elements(rest)) {
    if (e == ".") continue;
    if (e == "..") {
      if (kept.size() > fixed) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
        ++fixed;
      }
      continue;
    }
    kept.push_back(e);
  }
  if (rooted) out.push_back('\\');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('\\');
    out += kept[i];
  }
  // A relative path that folds away entirely, such as "a\..", becomes ".".
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> AbsRoot(std::string_view dir, std::string_view cwd) {
  if (IsAbs(dir)) return Clean(dir);
  // Every branch below builds on cwd, so it must be absolute.
  if (!IsAbs(cwd))
    return Fail("abs " + std::string(dir) + ": working directory " + Quote(cwd) +
                " is not absolute");
  const std::size_t v = VolumeLength(dir);
  if (v == 2) {
    // "C:x": relative to the working directory of that drive.
    const std::string_view rest = dir.substr(2);
    // Drives are compared case-insensitively: "c:x" with cwd "C:\w" gives "C:\w\x", while "D:x"
    // gives "D:\x".
    if (platform::EqualFoldOrdinal(Volume(cwd), Volume(dir)))
      return Clean(std::string(cwd) + "\\" + std::string(rest));
    return Clean(Volume(dir) + "\\" + std::string(rest));
  }
  // A rooted name without a drive takes cwd's volume: "\x" with cwd "C:\w" gives "C:\x".
  if (!dir.empty() && IsSep(dir[0])) return Clean(Volume(cwd) + std::string(dir));
  return Clean(std::string(cwd) + "\\" + std::string(dir));
}

Result<void> CheckNames(std::string_view rel) {
  const std::string kPrefix = "路径越界或不被允许：";
  // The first failing element ends the check; e.back() is safe because Elements never yields an
  // empty element.
  for (std::string_view e : Elements(rel)) {
    if (e.find(':') != std::string_view::npos)
      return Fail(kPrefix + "名称 " + Quote(e) + " 含有冒号（Windows 的数据流或盘符）");
    for (char c : e) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || std::string_view("<>\"|?*").find(c) != std::string_view::npos)
        return Fail(kPrefix + "名称 " + Quote(e) + " 含有 Windows 不允许的字符");
    }
    if (e.back() == '.' || e.back() == ' ')
      return Fail(kPrefix + "名称 " + Quote(e) + " 以点或空格结尾（Windows 会去掉它们）");
    if (IsDevice(e)) return Fail(kPrefix + "名称 " + Quote(e) + " 是 Windows 的设备名");
  }
  return {};
}

bool RelPath(std::string_view baseIn, std::string_view targIn, std::string& out) {
  // Both sides are cleaned, so separators and "." do not matter; base "C:\A\b" and targ "c:\a\c\d"
  // give "..\c\d", and equal paths give ".".
  const std::string baseClean = Clean(baseIn), targClean = Clean(targIn);
  const std::string_view base = baseClean, targ = targClean;
  if (!platform::EqualFoldOrdinal(Volume(base), Volume(targ))) return false;
  const auto b = Elements(base.substr(VolumeLength(base)));
  const auto t = Elements(targ.substr(VolumeLength(targ)));
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && platform::EqualFoldOrdinal(b[common], t[common]))
    ++common;
  out.clear();
  for (std::size_t i = common; i < b.size(); ++i) {
    if (!out.empty()) out.push_back('\\');
    out += "..";
  }
  for (std::size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out.push_back('\\');
    out += t[i];
  }
  if (out.empty()) out = ".";
  return true;
}

}  // namespace korvi::platform::winpath

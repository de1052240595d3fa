// Lexical path work: see path.h.
#include "platform/path.h"

namespace korvi::platform {

// Works purely on the text: repeated slashes collapse, "." segments drop, and each ".." removes
// the segment before it. For example, "a/./b/../../../c" gives "../c", and "/../x" gives "/x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    // Bytes before dotdot can never be removed by "..". This is the root slash, or the leading
    // ".." segments of a relative path.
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
      if (out.size() > dotdot) {
        // Walks back to the last slash, but not past dotdot.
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

// Works on the cleaned forms. For example, base "a/b" and target "a/c/d" share "a", which gives
// "../c/d". It fails when only one path is rooted.
bool RelPath(std::string_view basePath, std::string_view targPath, std::string& out) {
  std::string base = CleanPath(basePath), targ = CleanPath(targPath);
  if (targ == base) {
    out = ".";
    return true;
  }
  // A base of "." becomes empty, so any relative target starts from the top.
  if (base == ".") base.clear();
  const bool baseRooted = !base.empty() && base[0] == '/';
  const bool targRooted = !targ.empty() && targ[0] == '/';
  if (baseRooted != targRooted) return false;
  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A base segment of ".." left after the shared prefix cannot be undone lexically.
  if (base.compare(b0, bi - b0, "..") == 0) return false;
  if (b0 != bl) {
    out = "..";
    for (std::size_t k = b0; k < bl; ++k)
      if (base[k] == '/') out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return true;
  }
  out = targ.substr(t0);
  return true;
}

std::size_t LastSeparator(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i)
    if (IsSeparator(path[i - 1])) return i - 1;
  return std::string_view::npos;
}

// The path is not cleaned first, so "a//b" gives "a/".
std::string DirOf(std::string_view path) {
  std::size_t slash = LastSeparator(path);
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// A trailing separator gives an empty name.
std::string_view BaseOf(std::string_view path) {
  std::size_t slash = LastSeparator(path);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace korvi::platform

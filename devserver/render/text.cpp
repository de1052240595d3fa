// ASCII case folding, trimming, HTML escaping and path normalisation.
#include "render/text.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace korvi::dev {

// Copies the input and lowers only ASCII letters one byte at a time; each byte is passed as
// unsigned char so bytes of 0x80 and above never reach tolower as negative values.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view TrimView(std::string_view s) {
  // The view points into `s` and holds no copy. The second loop stops at `b`, so an all-space
  // input such as "  " ends with b = e = 2 and gives an empty view.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

void AppendHtmlEscaped(std::string& out, std::string_view s, std::string_view quote) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        // The double quote is the only character whose entity the caller chooses; the other four
        // always get fixed entities.
        out += quote;
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::optional<std::string> NormalizePath(std::string_view path, DotDot dots,
                                         bool keep_final_slash) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop runs while i equals the size, so the last segment is also read even when it is empty.
  // find gives npos past the last slash, which is clamped to the size. For "a/b" the segments are
  // "a" and "b".
  while (i <= path.size()) {
    size_t j = std::min(path.find('/', i), path.size());
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (dots == DotDot::kRefuse || parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  // Each kept segment gets its own leading slash, so "a/b" becomes "/a/b". When nothing is kept
  // the result is "/".
  if (out.empty() || (keep_final_slash && path.ends_with('/'))) out += '/';
  return out;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // A path with no slash, or with its only slash at index 0, has the root as its directory:
  // "b.tpl" gives "/".
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace korvi::dev

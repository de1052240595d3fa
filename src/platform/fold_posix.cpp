// Name folding on POSIX systems: ASCII letters only (see fold.h).
#if !defined(_WIN32)
#include <algorithm>

#include "platform/fold.h"

namespace korvi::platform {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

}  // namespace

bool EqualFoldOrdinal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Upper(x) == Upper(y); });
}

std::string FoldOrdinal(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

}  // namespace korvi::platform

#endif

// Name folding on Windows: CompareStringOrdinal with ignore-case, and the
// invariant upper-case mapping for keys (the table that comparison uses).
#if defined(_WIN32)
#include <windows.h>

#include "platform/fold.h"
#include "platform/win32.h"

namespace korvi::platform {

// Both names are widened to UTF-16 and compared by the system with case ignored. The explicit
// lengths mean an embedded null byte takes part in the comparison instead of ending it.
bool EqualFoldOrdinal(std::string_view a, std::string_view b) {
  const std::wstring wa = win32::Widen(a);
  const std::wstring wb = win32::Widen(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

std::string FoldOrdinal(std::string_view s) {
  std::wstring w = win32::Widen(s);
  // Empty input is returned as it is, without calling the system.
  if (w.empty()) return std::string(s);
  std::wstring up(w.size(), L'\0');
  // The output buffer has as many UTF-16 units as the input. n is the count the system actually
  // wrote.
  const int n =
      LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(), static_cast<int>(w.size()),
                    up.data(), static_cast<int>(up.size()), nullptr, nullptr, 0);
  // If mapping fails, the key falls back to the unfolded input.
  if (n <= 0) return std::string(s);
  up.resize(static_cast<std::size_t>(n));
  // The first call only measures the UTF-8 length; the second writes into a string of that size.
  const int m = WideCharToMultiByte(CP_UTF8, 0, up.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, up.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

}  // namespace korvi::platform

#endif

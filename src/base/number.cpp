// Number text to double. Where the standard library has the floating-point
// std::from_chars it is used; elsewhere (libc++ before 20, as on macOS)
// strtod_l under the "C" locale, so a locale whose decimal point is a comma
// cannot change the result. Both are correctly rounded, hence bit-identical.
#include "base/number.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#if !defined(__cpp_lib_to_chars)
#include <cerrno>
#include <clocale>
#include <cstdlib>
#if __has_include(<xlocale.h>)  // macOS declares strtod_l there
#include <xlocale.h>
#else
#include <locale.h>
#endif
#endif

namespace korvi {
namespace {

#if !defined(__cpp_lib_to_chars)
// The "C" locale, made once for the life of the process.
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}
#endif

}  // namespace

std::optional<double> ParseDouble(std::string_view text) {
  // Only decimal number characters: no space, "inf", "nan" or hexadecimal,
  // which the two parsers would treat differently.
  if (text.empty() || text.front() == '+') return std::nullopt;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  double v = 0;
#if defined(__cpp_lib_to_chars)
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
#else
  // strtod_l wants a terminated string, hence the copy.
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  v = strtod_l(copy.c_str(), &end, CLocale());
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  if (v == 0 && errno == ERANGE) return std::nullopt;
#endif
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace korvi

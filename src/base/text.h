// Small UTF-8 text helpers shared by the modules: decoding one character,
// trimming white space (ASCII blanks and the Unicode spaces such as U+00A0
// and U+3000), and quoting or cutting short a text for a message. Bytes that are not valid
// UTF-8 are never white space. Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvi {

// The code point of the UTF-8 sequence at s[i], its length in `len`; -1 (with
// `len` 1) when the bytes there are not a valid sequence.
inline long DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return -1;
  long cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = n;
  return cp;
}

// White space: "\t".."\r", " ", U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
inline bool IsSpace(long cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  for (const long space : {0x85L, 0xA0L, 0x1680L, 0x2028L, 0x2029L, 0x202FL, 0x205FL, 0x3000L}) {
    if (cp == space) return true;
  }
  return false;
}

// `s` without spaces, tabs, CR and LF at either end (the blanks of protocol
// text such as HTTP headers).
inline std::string_view TrimAscii(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// `s` without white space at either end.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = 0;
    if (!IsSpace(DecodeRune(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t len = 0;
    const long cp = DecodeRune(s, start, len);
    if (start + len != s.size() || !IsSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

// How much Quote writes as escapes.
enum class QuoteStyle {
  // Printable characters as they are (also <, > and &); controls as \a, \b,
  // \f, \n, \r, \t, \v or \x01 and the like; the other unprintable
  // characters (spaces other than U+0020, separators, format characters,
  // private use, non-characters) as \u2028 or \U000f0000.
  kPrintable,
  // Only the ASCII controls and DEL as escapes (\n, \r, \t, others as
  // \x01); every other valid character as it is.
  kControls,
};

// Input quoted in a message: in full up to kMaxQuoted bytes, otherwise its
// first kExcerpt bytes (cut on a character boundary) followed by "…".
inline constexpr std::size_t kMaxQuoted = 4096;
inline constexpr std::size_t kExcerpt = 256;
std::string Excerpt(std::string_view s);

// `s` in double quotes for a message: quote and backslash escaped, the
// characters `style` names as escapes, each byte that is not part of valid
// UTF-8 as \xff.
std::string Quote(std::string_view s, QuoteStyle style = QuoteStyle::kPrintable);

}  // namespace korvi

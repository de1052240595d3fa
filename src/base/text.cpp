// Quoting a text for a message, and cutting a long one short.
#include "base/text.h"

#include <utility>

namespace korvi {
namespace {

// Characters that are written as escapes in a printable quote: controls, the
// spaces other than U+0020, separators, format characters, private use and
// non-characters.
bool Unprintable(long cp) {
  // The C0 controls, DEL, the C1 controls, U+00A0 and the soft hyphen U+00AD are settled before
  // the range table is scanned.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return true;
  static constexpr std::pair<long, long> kRanges[] = {
      {0x0600, 0x0605}, {0x061C, 0x061C},   {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680},
      {0x180E, 0x180E}, {0x2000, 0x200F},   {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},
      {0x3000, 0x3000}, {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF}, {0xF0000, 0x10FFFF}};
  for (const auto& [lo, hi] : kRanges) {
    if (cp >= lo && cp <= hi) return true;
  }
  return false;
}

// Writes the low `digits` hex digits of v, most significant first; e.g. v = 0x1B with digits 4
// gives "001b".
void AppendHex(std::string& out, long v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xF];
}

// The short escape of a control character in `style`, or nullptr.
const char* ShortEscape(long cp, QuoteStyle style) {
  switch (cp) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  // In kControls only \n, \r and \t have short forms; every other control falls through to the \x
  // form in Quote.
  if (style != QuoteStyle::kPrintable) return nullptr;
  switch (cp) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

bool Escaped(long cp, QuoteStyle style) {
  // kControls escapes only the C0 controls and DEL, so every other valid character is copied as it
  // is.
  return style == QuoteStyle::kPrintable ? Unprintable(cp) : cp < 0x20 || cp == 0x7F;
}

}  // namespace

std::string Quote(std::string_view s, QuoteStyle style) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const long cp = DecodeRune(s, i, len);
    // Only this one byte is escaped, as DecodeRune set len to 1, so decoding resumes at the next
    // byte; e.g. a lone 0xFF becomes \xff.
    if (cp < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (!Escaped(cp, style)) {
      out.append(s, i, len);
    } else if (const char* e = ShortEscape(cp, style)) {
      out += e;
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      AppendHex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      AppendHex(out, cp, 4);
    } else {
      out += "\\U";
      AppendHex(out, cp, 8);
    }
    i += len;
  }
  return out + '"';
}

// Longer texts keep kExcerpt bytes. s[cut] is in range because s.size() exceeds kMaxQuoted.
std::string Excerpt(std::string_view s) {
  if (s.size() <= kMaxQuoted) return std::string(s);
  std::size_t cut = kExcerpt;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += "\xE2\x80\xA6";  // …
  return out;
}

}  // namespace korvi

// The JSON writer: string escaping, UTF-8 repair, number text and layout.
// Strings are written in runs: a scan finds the next byte that needs an
// escape and everything before it is copied at once. A value can also be
// written as the content of a string (level 2), escaped twice in one pass.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "json/json.h"
#include "json/scan.h"
#include "json/utf8.h"

namespace korvi::json {
namespace {

// An escape as written once (level 1) and as written inside another
// string (level 2).
struct Escape {
  char text[8];
  std::uint8_t size;
  std::string_view View() const { return {text, size}; }
};

constexpr Escape MakeEscape(std::string_view once, int level) {
  Escape e{};
  for (char c : once) {
    if (level == 2 && (c == '\\' || c == '"')) e.text[e.size++] = '\\';
    e.text[e.size++] = c;
  }
  return e;
}

// The escapes of the ASCII bytes, by level.
constexpr auto kEscapes = [] {
  std::array<std::array<Escape, 128>, 3> t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (int level = 1; level <= 2; ++level) {
    for (int c = 0; c < 128; ++c) {
      char once[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::size_t n = 6;
      switch (c) {
        case '"':
        case '\\':
          once[1] = static_cast<char>(c);
          n = 2;
          break;
        case '\n':
          once[1] = 'n';
          n = 2;
          break;
        case '\r':
          once[1] = 'r';
          n = 2;
          break;
        case '\t':
          once[1] = 't';
          n = 2;
          break;
        case '\b':
          once[1] = 'b';
          n = 2;
          break;
        case '\f':
          once[1] = 'f';
          n = 2;
          break;
        default:
          break;
      }
      t[level][c] = MakeEscape(std::string_view(once, n), level);
    }
  }
  return t;
}();

constexpr Escape kReplacement[3] = {{}, MakeEscape("\\ufffd", 1), MakeEscape("\\ufffd", 2)};
constexpr Escape kLine[3] = {{}, MakeEscape("\\u2028", 1), MakeEscape("\\u2028", 2)};
constexpr Escape kParagraph[3] = {{}, MakeEscape("\\u2029", 1), MakeEscape("\\u2029", 2)};

constexpr std::size_t kPiece = 32 * 1024;  // input bytes escaped in one step
constexpr std::size_t kMaxGrowth = 7;      // output bytes per input byte at most

// Escapes one piece of string content into `w`; returns the end.
char* EscapePiece(std::string_view s, int level, char* w) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const auto& escapes = kEscapes[level];
  auto put = [&w](const Escape& e) {
    std::memcpy(w, e.text, 8);  // fixed size: one move
    w += e.size;
  };
  while (p < end) {
#if defined(__SSE2__)
    // 16 bytes at a time: the block is stored whole and the output moves on
    // only past the bytes that need no escape.
    if (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      unsigned mask = static_cast<unsigned>(scan::EscapeMask(v));
      if (mask == 0) {
        p += 16;
        w += 16;
        continue;
      }
      // The ASCII escapes of this block are written without scanning it
      // again; the run before each is moved 16 bytes at a time.
      const char* const block = p;
      const bool roomy = end - block >= 32;
      unsigned done = 0;  // bytes of the block consumed
      unsigned n = __builtin_ctz(mask);
      w += n;  // the run before the first flagged byte is stored already
      done = n;
      for (;;) {
        const auto c = static_cast<unsigned char>(block[n]);
        if (c >= 0x80) break;
        put(escapes[c]);
        done = n + 1;
        mask &= mask - 1;
        n = mask == 0 ? 16 : __builtin_ctz(mask);
        const unsigned run = n - done;
        if (roomy) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + done)));
        } else {
          std::memcpy(w, block + done, run);
        }
        w += run;
        done = n;
        if (mask == 0) break;
      }
      p = block + done;
      if (done == 16) continue;
    } else
#endif
    {
      const char* hit = scan::NeedsEscape(p, end);
      std::memcpy(w, p, static_cast<std::size_t>(hit - p));
      w += hit - p;
      p = hit;
      if (p == end) break;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      put(escapes[c]);
      ++p;
      continue;
    }
    // A run of characters beyond ASCII, copied unless it is U+2028, U+2029
    // or not valid UTF-8.
    const std::string_view rest(p, static_cast<std::size_t>(end - p));
    std::size_t i = 0;
    while (i < rest.size() && static_cast<unsigned char>(rest[i]) >= 0x80) {
      std::size_t len = 0;
      const long cp = DecodeRune(rest, i, len);
      if (cp >= 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      std::memcpy(w, p, i);
      w += i;
      put(cp < 0 ? kReplacement[level] : cp == 0x2028 ? kLine[level] : kParagraph[level]);
      p += i + len;
      i = 0;
      break;
    }
    if (i > 0) {
      std::memcpy(w, p, i);
      w += i;
      p += i;
    }
  }
  return w;
}

// Writes the content of a string escaped `level` (1 or 2) times, in pieces
// cut between characters.
void Content(Out& out, std::string_view s, int level) {
  while (!s.empty()) {
    std::size_t take = std::min(s.size(), kPiece);
    if (take < s.size()) {
      std::size_t back = take;
      for (int k = 0; k < 4 && back > 0 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80;
           ++k)
        --back;
      if (back > 0) take = back;
    }
    const std::string_view piece = s.substr(0, take);
    out.Append(take * kMaxGrowth + 16, [&](char* w) { return EscapePiece(piece, level, w); });
    s.remove_prefix(take);
  }
}

void Emit(Out& out, std::string_view s, int times) {
  if (times == 0) {
    out.Put(s);
  } else {
    Content(out, s, times);
  }
}

void Quoted(Out& out, std::string_view s, int level) {
  Emit(out, "\"", level - 1);
  Content(out, s, level);
  Emit(out, "\"", level - 1);
}

template <class Int>
void AppendInteger(std::string& out, Int i) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

template <class Int>
void PutInteger(Out& out, Int i) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.Put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// Appends the ECMAScript Number::toString text of `d`; -0 as "-0", NaN and
// the infinities as null.
void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  if (d < 0) {
    out.push_back('-');
    d = -d;
  }
  // Shortest round-trip digits in the form D[.DDD]e(+|-)XX.
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  char digits[24];
  int k = 0;
  const char* p = buf;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    std::from_chars(p, end, exp);
    if (negative) exp = -exp;
  }
  const int n = exp + 1;  // the decimal point stands after n digits
  if (k <= n && n <= 21) {
    out.append(digits, k);
    out.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, n);
    out.push_back('.');
    out.append(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(-n, '0');
    out.append(digits, k);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, k - 1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    AppendInteger(out, std::abs(n - 1));
  }
}

void NewLine(Out& out, int indent, int depth, int level) {
  if (level == 1) {
    out.Put('\n');
  } else {
    Emit(out, "\n", level - 1);
  }
  for (std::size_t n = static_cast<std::size_t>(indent) * depth; n > 0;) {
    static constexpr std::string_view kSpaces = "                                ";
    const std::size_t k = std::min(n, kSpaces.size());
    out.Put(kSpaces.substr(0, k));
    n -= k;
  }
}

template <class J>
void WriteValue(Out& out, const J& v, int indent, int depth, int level) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      const auto& obj = v.template get_ref<const typename J::object_t&>();
      if (obj.empty()) {
        out.Put("{}");
        return;
      }
      out.Put('{');
      bool first = true;
      for (const auto& [name, member] : obj) {
        if (!first) out.Put(',');
        first = false;
        if (indent > 0) NewLine(out, indent, depth + 1, level);
        Quoted(out, name, level);
        out.Put(indent > 0 ? ": " : ":");
        WriteValue(out, member, indent, depth + 1, level);
      }
      if (indent > 0) NewLine(out, indent, depth, level);
      out.Put('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      const auto& arr = v.template get_ref<const typename J::array_t&>();
      if (arr.empty()) {
        out.Put("[]");
        return;
      }
      out.Put('[');
      bool first = true;
      for (const auto& element : arr) {
        if (!first) out.Put(',');
        first = false;
        if (indent > 0) NewLine(out, indent, depth + 1, level);
        WriteValue(out, element, indent, depth + 1, level);
      }
      if (indent > 0) NewLine(out, indent, depth, level);
      out.Put(']');
      return;
    }
    case nlohmann::json::value_t::string:
      Quoted(out, v.template get_ref<const typename J::string_t&>(), level);
      return;
    case nlohmann::json::value_t::boolean:
      out.Put(v.template get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
      PutInteger(out, v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      PutInteger(out, v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      std::string text;
      AppendNumber(text, v.template get<double>());
      out.Put(text);
      return;
    }
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      out.Put("null");
      return;
  }
}

template <class J>
std::string WriteAny(const J& v, int indent) {
  std::string text;
  Out out(text);
  WriteValue(out, v, indent < 0 ? 0 : indent, 0, 1);
  return text;
}

}  // namespace

std::string Write(const Ordered& v, int indent) { return WriteAny(v, indent); }
std::string Write(const Value& v, int indent) { return WriteAny(v, indent); }

std::string FormatNumber(double d) {
  std::string out;
  AppendNumber(out, d);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  Out o(out);
  Quoted(o, s, 1);
}

void WriteTo(Out& out, const Ordered& v, int indent, int level) {
  WriteValue(out, v, indent < 0 ? 0 : indent, 0, level);
}
void WriteTo(Out& out, const Value& v, int indent, int level) {
  WriteValue(out, v, indent < 0 ? 0 : indent, 0, level);
}
void QuoteTo(Out& out, std::string_view s, int level) { Quoted(out, s, level); }
void ContentTo(Out& out, std::string_view s, int level) { Content(out, s, level); }

void Out::PutLong(std::string_view s) {
  while (buf_.size() + s.size() > chunk_) {
    const std::size_t room = chunk_ > buf_.size() ? chunk_ - buf_.size() : 0;
    buf_.append(s.data(), room);
    s.remove_prefix(room);
    Spill();
  }
  buf_.append(s);
}

void Out::Spill() {
  if (sink_ == nullptr) return;
  sink_(ctx_, buf_);
  buf_.clear();
}

std::string ToValidUtf8(std::string_view s) {
  if (ValidUtf8(s.data(), s.size())) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (DecodeRune(s, i, len) >= 0) {
      i += len;
      continue;
    }
    out.append(s.data() + start, i - start);
    out += "\xEF\xBF\xBD";
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
  return out;
}

}  // namespace korvi::json

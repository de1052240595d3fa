// The JSON writer: string escaping, UTF-8 repair, number text and layout.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

namespace korvi::json {
namespace {

// Byte classes for the string writer.
enum : std::uint8_t {
  kPlain = 0,   // copied as is
  kEscape = 1,  // ASCII byte written as an escape
  kMulti = 2,   // first byte of a (possibly invalid) multi-byte sequence
};

constexpr std::array<std::uint8_t, 256> MakeClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMulti;
  return t;
}
constexpr std::array<std::uint8_t, 256> kClass = MakeClasses();

constexpr std::size_t kSlack = 256;  // spare room reserved after a string

// Bytes that an ASCII byte adds when written inside a string.
constexpr std::array<std::uint8_t, 256> MakeGrowth() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 5;  // \u00XX
  for (int c : {'\n', '\r', '\t', '\b', '\f', '"', '\\'}) t[c] = 1;
  t['<'] = t['>'] = t['&'] = 5;
  return t;
}
constexpr std::array<std::uint8_t, 256> kGrowth = MakeGrowth();

// Length of the valid UTF-8 sequence at the start of `s` (s non-empty, first
// byte >= 0x80), or 0 when that first byte does not begin one. Surrogates
// (ED A0..BF) and overlong forms are invalid.
std::size_t ValidSequenceLength(const unsigned char* s, std::size_t n) {
  const unsigned char b0 = s[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

template <class Int>
void AppendInteger(std::string& out, Int i) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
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

void NewLine(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

template <class J>
void WriteValue(std::string& out, const J& v, int indent, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      const auto& obj = v.template get_ref<const typename J::object_t&>();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : obj) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) NewLine(out, indent, depth + 1);
        AppendQuoted(out, name);
        out += indent > 0 ? ": " : ":";
        WriteValue(out, member, indent, depth + 1);
      }
      if (indent > 0) NewLine(out, indent, depth);
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      const auto& arr = v.template get_ref<const typename J::array_t&>();
      if (arr.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) NewLine(out, indent, depth + 1);
        WriteValue(out, element, indent, depth + 1);
      }
      if (indent > 0) NewLine(out, indent, depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const typename J::string_t&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      AppendInteger(out, v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      AppendInteger(out, v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendNumber(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
  }
}

template <class J>
std::string WriteAny(const J& v, int indent) {
  std::string out;
  WriteValue(out, v, indent < 0 ? 0 : indent, 0);
  return out;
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
  // Reserve the written size (exact unless the text holds invalid UTF-8 or
  // U+2028/U+2029) and a little for what follows (closing brackets), so a
  // long string is written without moving the buffer.
  std::size_t growth = 0;
  for (unsigned char c : s) growth += kGrowth[c];
  out.reserve(out.size() + s.size() + growth + 2 + kSlack);
  out.push_back('"');
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t cls = kClass[b[i]];
    if (cls == kPlain) {
      ++i;
      continue;
    }
    if (cls == kEscape) {
      out.append(s.data() + start, i - start);
      AppendEscape(out, b[i]);
      start = ++i;
      continue;
    }
    const std::size_t len = ValidSequenceLength(b + i, n - i);
    if (len == 0) {
      // A byte outside valid UTF-8 stands as U+FFFD, written as its escape.
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
    } else if (len == 3 && b[i] == 0xE2 && b[i + 1] == 0x80 && (b[i + 2] & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out += b[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
    } else {
      i += len;
    }
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    if (b[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = ValidSequenceLength(b + i, n - i);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(s.data() + start, i - start);
    out += "\xEF\xBF\xBD";
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  return out;
}

}  // namespace korvi::json

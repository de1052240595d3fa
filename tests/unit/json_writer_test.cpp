// The writer against the previous one, kept here as the reference: every
// value and string of the table, and many random strings, come out byte for
// byte the same; a value written as string content (level 2) equals the
// quoted text of its indented form.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace korvi::json {
namespace reference {

void AppendQuoted(std::string& out, std::string_view s);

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
  out += std::to_string(i);
}

void AppendNumber(std::string& out, double d) { out += FormatNumber(d); }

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

template <class J>
std::string Write(const J& v, int indent) {
  std::string out;
  WriteValue(out, v, indent, 0);
  return out;
}

}  // namespace reference

namespace {

std::vector<std::string> Strings() {
  std::vector<std::string> out = {
      "",
      "abc",
      "a<b>&c",
      "x\u2028y\u2029",
      "\n\r\t\b\f",
      std::string("\0\x01\x1b\x1f\x7f", 5),
      R"(say "hi" \o/)",
      "中文：模板",
      "😀",
      "\u2027\u202a",
      "a\x80z",
      "\xe4\xb8"
      "A",
      "ok\xe4",
      "\xc0\xaf",
      "\xe0\x80\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xff<",
      "中\xff文",
      std::string(100, '<') + std::string(40, 'a') + "\xe2\x80\xa8" + std::string(17, '"'),
  };
  // Random strings drawn from bytes that matter to the writer.
  std::mt19937 rng(7);
  const std::string alphabet =
      "ab<>&\"\\\n\t\x01\x7f\x80\xbf\xc3\xa9\xe2\x80\xa8\xa9\xed\xa0\xf0\x9f\x98\x80\xf4\x90\xff";
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    const int len = static_cast<int>(rng() % 80);
    for (int i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    out.push_back(s);
  }
  return out;
}

TEST(JsonWriter, StringsMatchThePreviousWriterByteForByte) {
  for (const auto& s : Strings()) {
    std::string want, got;
    reference::AppendQuoted(want, s);
    AppendQuoted(got, s);
    ASSERT_EQ(got, want) << s;
  }
}

Ordered Sample() {
  Ordered v = Ordered::object();
  v["path"] = "/a<b>.tpl";
  v["size"] = 12345;
  v["neg"] = -7;
  v["big"] = std::uint64_t{18446744073709551615u};
  v["float"] = 1.5;
  v["tiny"] = 1e-7;
  v["huge"] = 1e21;
  v["zero"] = -0.0;
  v["flag"] = true;
  v["none"] = nullptr;
  v["empty"] = Ordered::object();
  v["list"] = Ordered::array({1, "二", Ordered::array(), Ordered::object({{"k", "v\n"}})});
  v["content"] = "<p class=\"x\">a & b</p>\n\t\u2028 é 😀 \xff";
  return v;
}

TEST(JsonWriter, ValuesMatchThePreviousWriterByteForByte) {
  const Ordered ordered = Sample();
  const Value generic = Value::parse(Write(ordered));
  for (int indent : {0, 2}) {
    EXPECT_EQ(Write(ordered, indent), reference::Write(ordered, indent));
    EXPECT_EQ(Write(generic, indent), reference::Write(generic, indent));
  }
  for (const auto& s : Strings()) {
    const Ordered o = {{"s", s}, {"list", {s, s}}};
    ASSERT_EQ(Write(o, 2), reference::Write(o, 2));
  }
}

TEST(JsonWriter, ValueAsStringContentIsItsQuotedIndentedText) {
  std::vector<Ordered> values = {Sample(), Ordered::object(), Ordered::array(), "x<", 5};
  for (const auto& s : Strings()) values.push_back(Ordered{{"content", s}});
  for (const auto& v : values) {
    std::string want;
    reference::AppendQuoted(want, reference::Write(v, 2));
    std::string got;
    Out out(got);
    out.Put('"');
    WriteTo(out, v, 2, 2);
    out.Put('"');
    ASSERT_EQ(got, want);
    std::string quoted;
    Out q(quoted);
    QuoteTo(q, Write(v, 2), 1);
    ASSERT_EQ(quoted, want);
  }
}

// A sink that records the chunks it is handed.
void Collect(void* ctx, std::string& buf) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(buf);
}

TEST(JsonWriter, LongTextGoesToTheSinkInChunks) {
  const std::string text(1000000, '<');
  std::vector<std::string> chunks;
  std::string buf;
  Out out(buf, &Collect, &chunks, 4096);
  QuoteTo(out, text, 2);
  chunks.push_back(buf);
  std::string joined;
  // Each chunk: the chunk size, plus at most one escaped piece of input.
  for (const auto& c : chunks) {
    EXPECT_LE(c.size(), 4096u + 256 * 1024);
    joined += c;
  }
  std::string want;
  reference::AppendQuoted(want, text);
  std::string twice;
  reference::AppendQuoted(twice, want);
  EXPECT_EQ(joined, twice.substr(1, twice.size() - 2));
  EXPECT_GT(chunks.size(), 10u);
}

}  // namespace
}  // namespace korvi::json

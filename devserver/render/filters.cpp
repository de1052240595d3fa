// The built-in filters: text, lists, numbers and JSON, under the string and
// list caps.
#include "render/filters.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace korvi::dev::tpl {
namespace {

using Args = std::vector<Val>;
using Out = std::expected<Val, std::string>;

std::string Str(const Val& v) { return ToText(v.get()); }

std::string TooLong(size_t cap) { return "result exceeds " + std::to_string(cap) + " bytes"; }

// Bytes pass through unsigned char, so a byte above 127 never reaches toupper or tolower as a
// negative value; each byte is mapped on its own.
std::string CaseMap(std::string s, int (*fn)(int)) {
  for (char& c : s) c = static_cast<char>(fn(static_cast<unsigned char>(c)));
  return s;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", which is two bytes,
// counts as one character.
size_t Utf8Length(const std::string& s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Out Trim(Args& a, const RenderLimits&) {
  std::string s = Str(a[0]);
  // The cutset is a set of characters, not a prefix: trim("xyaxy", "xy") gives "a".
  std::string cut = a.size() > 1 ? Str(a[1]) : std::string(" \t\r\n\f\v");
  size_t b = s.find_first_not_of(cut);
  // Empty input, or input made only of cut characters, gives "".
  if (b == std::string::npos) return Val{""};
  return Val{s.substr(b, s.find_last_not_of(cut) - b + 1)};
}

Out Replace(Args& a, const RenderLimits& lim) {
  std::string s = Str(a[0]), from = Str(a[1]), to = Str(a[2]);
  if (from.empty()) return Val{s};
  size_t count = 0;
  // Searching resumes after each match, so matches never overlap: "aa" occurs once in "aaa".
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + from.size())) {
    ++count;
  }
  // Matches are counted first, so the size is checked before any building. For example, 3 matches
  // of "a" replaced by "abc" in a 10-byte string need 10 + 3*2 = 16 bytes. A replacement no longer
  // than the pattern cannot grow the result, so it is not checked.
  if (to.size() > from.size() && count * (to.size() - from.size()) + s.size() > lim.maxString) {
    return std::unexpected(TooLong(lim.maxString));
  }
  std::string out;
  size_t pos = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(s, pos, std::string::npos);
  return Val{out};
}

Out Repeat(Args& a, const RenderLimits& lim) {
  std::string s = Str(a[0]);
  if (!a[1].get().is_number()) return std::unexpected("count must be a number");
  double n = a[1].get().get<double>();
  // The negated test rejects NaN as well as negative counts.
  if (!(n >= 0) || n != std::trunc(n)) return std::unexpected("count must be a whole number >= 0");
  // The check divides instead of multiplying, so n * size is never computed. An empty string
  // repeats to empty for any count.
  if (!s.empty() && n > static_cast<double>(lim.maxString / s.size())) {
    return std::unexpected(TooLong(lim.maxString));
  }
  std::string out;
  for (size_t i = 0, k = s.empty() ? 0 : static_cast<size_t>(n); i < k; ++i) out += s;
  return Val{out};
}

Out Contains(Args& a, const RenderLimits&) {
  const json& hay = a[0].get();
  // A list is tested for an equal item, a map for a key given as text, and anything else for a
  // substring of its text form.
  if (hay.is_array()) return Val{std::find(hay.begin(), hay.end(), a[1].get()) != hay.end()};
  if (hay.is_object()) return Val{hay.contains(Str(a[1]))};
  return Val{Str(a[0]).find(Str(a[1])) != std::string::npos};
}

Out Join(Args& a, const RenderLimits& lim) {
  // Null joins to "", and any other non-list gives its own text without the separator.
  if (a[0].get().is_null()) return Val{""};
  if (!a[0].get().is_array()) return Val{Str(a[0])};
  std::string sep = a.size() > 1 ? Str(a[1]) : std::string(",");
  std::string out;
  bool first = true;
  for (const auto& item : a[0].get()) {
    if (!first) out += sep;
    first = false;
    out += ToText(item);
    // The cap is checked after each item, so joining stops as soon as the result is too long.
    if (out.size() > lim.maxString) return std::unexpected(TooLong(lim.maxString));
  }
  return Val{out};
}

Out Split(Args& a, const RenderLimits& lim) {
  std::string s = Str(a[0]), sep = a.size() > 1 ? Str(a[1]) : std::string(",");
  json out = json::array();
  // Empty input gives no parts, not one empty part. Otherwise "a,,b" gives "a", "" and "b", and
  // "a," gives "a" and "".
  if (s.empty()) return Val{out};
  size_t pos = 0;
  while (pos <= s.size()) {
    // The cap is checked before each push, so at most maxList parts are made.
    if (out.size() >= lim.maxList) {
      return std::unexpected("more than " + std::to_string(lim.maxList) + " parts");
    }
    if (sep.empty()) {  // one part per UTF-8 character
      if (pos == s.size()) break;
      size_t end = pos + 1;
      while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
      out.push_back(s.substr(pos, end - pos));
      pos = end;
      continue;
    }
    size_t at = s.find(sep, pos);
    if (at == std::string::npos) at = s.size();
    out.push_back(s.substr(pos, at - pos));
    pos = at + sep.size();
    if (at == s.size()) break;
  }
  return Val{out};
}

Out Len(Args& a, const RenderLimits&) {
  const json& v = a[0].get();
  // Null has length 0; numbers and booleans are measured by their text form, in UTF-8 characters.
  if (v.is_null()) return Val{0};
  if (v.is_array() || v.is_object()) return Val{static_cast<int64_t>(v.size())};
  return Val{static_cast<int64_t>(Utf8Length(Str(a[0])))};
}

// JSON text that is also safe inside <script>: <, > and & are escaped.
Out Json(Args& a, const RenderLimits&) {
  std::string raw;
  AppendJson(raw, a[0].get());
  std::string out;
  for (char c : raw) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return Val{out};
}

const std::vector<FilterSpec>& Table() {
  // The table is built once, on first use. References from Filters and pointers from FindFilter
  // point into it for the rest of the program.
  static const std::vector<FilterSpec> kTable = {
      {"html", 1, 1, "html(x)", "writes x without HTML escaping (trusted HTML)",
       [](Args& a, const RenderLimits&) -> Out {
         // html and raw build the same Val: the text, with the second field set to true.
         return Val{Str(a[0]), true};
       }},
      {"raw", 1, 1, "raw(x)", "writes x without HTML escaping",
       [](Args& a, const RenderLimits&) -> Out {
         return Val{Str(a[0]), true};
       }},
      {"upper", 1, 1, "upper(s)", "ASCII letters to upper case",
       [](Args& a, const RenderLimits&) -> Out { return Val{CaseMap(Str(a[0]), ::toupper)}; }},
      {"lower", 1, 1, "lower(s)", "ASCII letters to lower case",
       [](Args& a, const RenderLimits&) -> Out { return Val{CaseMap(Str(a[0]), ::tolower)}; }},
      {"trim", 1, 2, "trim(s[, cutset])",
       "removes white space (or the characters of cutset) from both ends", Trim},
      {"trimPrefix", 2, 2, "trimPrefix(s, prefix)", "removes prefix from the start once",
       [](Args& a, const RenderLimits&) -> Out {
         std::string s = Str(a[0]), p = Str(a[1]);
         // Only one copy is removed: trimPrefix("aab", "a") gives "ab".
         return Val{s.starts_with(p) ? s.substr(p.size()) : s};
       }},
      {"trimSuffix", 2, 2, "trimSuffix(s, suffix)", "removes suffix from the end once",
       [](Args& a, const RenderLimits&) -> Out {
         std::string s = Str(a[0]), p = Str(a[1]);
         // An empty suffix matches and removes nothing, so s comes back unchanged.
         return Val{s.ends_with(p) ? s.substr(0, s.size() - p.size()) : s};
       }},
      {"replace", 3, 3, "replace(s, old, new)", "replaces every occurrence of old by new", Replace},
      {"repeat", 2, 2, "repeat(s, n)", "s repeated n times (at most 1 MiB)", Repeat},
      {"contains", 2, 2, "contains(x, part)",
       "substring test for text, element test for lists, key test for maps", Contains},
      {"hasPrefix", 2, 2, "hasPrefix(s, prefix)", "whether s starts with prefix",
       [](Args& a, const RenderLimits&) -> Out { return Val{Str(a[0]).starts_with(Str(a[1]))}; }},
      {"hasSuffix", 2, 2, "hasSuffix(s, suffix)", "whether s ends with suffix",
       [](Args& a, const RenderLimits&) -> Out { return Val{Str(a[0]).ends_with(Str(a[1]))}; }},
      {"join", 1, 2, "join(list[, sep])", "joins the items of a list with sep (default \",\")",
       Join},
      {"split", 1, 2, "split(s[, sep])",
       "splits s at sep (default \",\"); an empty sep splits into characters", Split},
      {"len", 1, 1, "len(x)", "characters of text, items of a list or map", Len},
      {"default", 2, 2, "default(x, fallback)",
       "x unless it is empty, false, 0 or null; then fallback",
       [](Args& a, const RenderLimits&) -> Out { return Truthy(a[0].get()) ? a[0] : a[1]; }},
      {"json", 1, 1, "json(x)", "x as JSON text, with <, > and & escaped for scripts", Json},
  };
  return kTable;
}

}  // namespace

const std::vector<FilterSpec>& Filters() { return Table(); }

// A linear search by exact, case-sensitive name. An unknown name gives nullptr, which Eval reports
// as an unknown filter or function.
const FilterSpec* FindFilter(std::string_view name) {
  for (const auto& f : Table()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace korvi::dev::tpl

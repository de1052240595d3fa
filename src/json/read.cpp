// The JSON reader: the fast reader (fast.cpp) for well-formed text, and
// nlohmann's parser behind a nesting limit for the rest, with its messages
// kept short and valid UTF-8.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "json/json.h"

namespace korvi::json {
namespace {

// Calls `on_byte(i)` for every byte index outside string literals.
template <class F>
void ForEachOutsideStrings(std::string_view text, F on_byte) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] != '"') {
      if (!on_byte(i)) return;
      continue;
    }
    // Find the closing quote: the next one not preceded by an odd number of
    // backslashes.
    std::size_t from = i + 1;
    for (;;) {
      const void* q = std::memchr(text.data() + from, '"', n - from);
      if (q == nullptr) return;  // an unterminated string runs to the end
      const std::size_t quote = static_cast<const char*>(q) - text.data();
      std::size_t run = quote;
      while (run > from && text[run - 1] == '\\') --run;
      if ((quote - run) % 2 == 0) {
        i = quote;
        break;
      }
      from = quote + 1;
    }
  }
}

constexpr std::size_t kLastReadTail = 40;  // bytes of "last read" that Parse shows

// How a message quotes the input it read.
enum class Quoting {
  kTail,     // Parse: the last few bytes of "last read", valid UTF-8
  kExcerpt,  // a message line: Excerpt, the bytes as the reader gave them
};

// The reader's message without its "[json.exception...] " tag, with the
// quoted input bounded.
std::string ReaderMessage(std::string_view what, Quoting quoting) {
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
  }
  // The quoted input runs from one of these openings to the closing quote
  // at the end ("last read" of a syntax error, or a number too large).
  std::string msg;
  std::size_t from = std::string_view::npos;
  bool lastRead = false;
  for (std::string_view opening : {"; last read: '", "parsing '"}) {
    if (auto pos = what.find(opening); pos != std::string_view::npos && what.ends_with('\'')) {
      from = pos + opening.size();
      lastRead = opening.starts_with(';');
      break;
    }
  }
  if (from == std::string_view::npos || from > what.size() - 1) {
    msg = what;
  } else {
    const std::string_view input = what.substr(from, what.size() - 1 - from);
    msg = what.substr(0, from);
    if (quoting == Quoting::kTail && lastRead && input.size() > kLastReadTail) {
      std::size_t cut = input.size() - kLastReadTail;
      // Start the kept tail on a character boundary.
      while (cut < input.size() && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) ++cut;
      msg += "...";
      msg += input.substr(cut);
    } else {
      msg += Excerpt(input);
    }
    msg += '\'';
  }
  return quoting == Quoting::kTail ? ToValidUtf8(msg) : msg;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at text[i], or -1.
long EscapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The reader behind the slow path takes a NUL byte as the end of the text,
// so `1\0x` would read as 1: a NUL byte outside a string is refused here
// with the reader's kind of message (one inside a string is the reader's own
// "control character" error).
std::optional<std::string> NulOutsideStrings(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  std::optional<std::size_t> at;
  ForEachOutsideStrings(text, [&](std::size_t i) {
    if (text[i] == '\0') at = i;
    return !at;
  });
  if (!at) return std::nullopt;
  std::size_t line = 1, lineStart = 0;
  for (std::size_t i = 0; i < *at; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "parse error at line " + std::to_string(line) + ", column " +
         std::to_string(*at - lineStart + 1) +
         ": syntax error while parsing value - unexpected NUL byte outside a string";
}

template <class J>
Result<J> ParseAs(std::string_view text) {
  if (auto v = ReadFast<J>(text, kMaxDepth)) return std::move(*v);
  std::string repaired;
  if (text.find("\\u") != std::string_view::npos && RepairLoneSurrogates(text, repaired)) {
    text = repaired;
  }
  if (NestingExceeds(text, kMaxDepth)) {
    return Fail("JSON nesting exceeds the limit of " + std::to_string(kMaxDepth) + " levels");
  }
  if (auto nul = NulOutsideStrings(text)) return Fail(*nul);
  // nlohmann skips a leading byte-order mark; a JSON text must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail(
        "parse error at line 1, column 1: syntax error while parsing value - unexpected "
        "byte-order mark");
  }
  try {
    return J::parse(text.data(), text.data() + text.size());
  } catch (const std::exception& e) {
    return Fail(ReaderMessage(e.what(), Quoting::kTail));
  }
}

// True at a "-0" that is a whole number token (no fraction, no exponent).
bool IsNegativeZeroInteger(std::string_view text, std::size_t i) {
  if (text[i] != '-' || i + 1 >= text.size() || text[i + 1] != '0') return false;
  // A "-" after "e" or "E" is the sign of an exponent (1e-0), not a number.
  if (i > 0 && (text[i - 1] == 'e' || text[i - 1] == 'E')) return false;
  if (i + 2 == text.size()) return true;
  const char next = text[i + 2];
  return !(next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9'));
}

// Collects the raw text of the last number given as the member `name` of the
// outermost object.
struct RawNumberFinder : nlohmann::json_sax<Value> {
  std::string_view name;
  std::size_t depth = 0;
  bool atName = false;
  std::optional<std::string> raw;

  // A value other than a double given as the member drops what was found.
  void Scalar() {
    if (atName) raw.reset();
    atName = false;
  }
  bool null() override { return Scalar(), true; }
  bool boolean(bool) override { return Scalar(), true; }
  bool number_integer(number_integer_t) override { return Scalar(), true; }
  bool number_unsigned(number_unsigned_t) override { return Scalar(), true; }
  bool number_float(number_float_t, const string_t& s) override {
    const bool found = atName;
    Scalar();
    if (found) raw = s;
    return true;
  }
  bool string(string_t&) override { return Scalar(), true; }
  bool binary(binary_t&) override { return Scalar(), true; }
  bool start_object(std::size_t) override { return Scalar(), ++depth, true; }
  bool key(string_t& k) override {
    atName = depth == 1 && k == name;
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return Scalar(), ++depth, true; }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

// Escapes of unpaired surrogates (valid JSON text, but no character) are
// read as U+FFFD, as common JSON readers do; the text is copied only when
// it holds one.
bool RepairLoneSurrogates(std::string_view text, std::string& out) {
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const long unit = EscapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // skips the escaped character: an escaped backslash before "u" is no escape
      continue;
    }
    if (unit <= 0xDBFF) {
      const long low = EscapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    out.append(text.substr(copied, i - copied));
    out += "\\ufffd";
    copied = i + 6;
    changed = true;
    i += 5;
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

Result<Value> ParseMessage(std::string_view line) {
  if (auto v = ReadFast(line, kMaxDepth + 16)) return std::move(*v);
  // Invalid UTF-8 is read as U+FFFD, as text decoders on the client side do.
  std::string valid = ToValidUtf8(line);
  std::string_view text = valid;
  std::string repaired;
  if (text.find("\\u") != std::string_view::npos && RepairLoneSurrogates(text, repaired)) {
    text = repaired;
  }
  if (NestingExceeds(text, 10 * kMaxDepth)) return Fail("parse error: nesting is too deep");
  if (auto nul = NulOutsideStrings(text)) return Fail("parse error: " + *nul);
  try {
    return Value::parse(text);
  } catch (const std::exception& e) {
    return Fail("parse error: " + ReaderMessage(e.what(), Quoting::kExcerpt));
  }
}

std::optional<std::string> RawNumberMember(std::string_view text, std::string_view name) {
  RawNumberFinder finder;
  finder.name = name;
  try {
    Value::sax_parse(text.begin(), text.end(), &finder);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return finder.raw;
}

bool NestingExceeds(std::string_view text, std::size_t max) {
  std::size_t depth = 0;
  bool exceeded = false;
  ForEachOutsideStrings(text, [&](std::size_t i) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      if (++depth > max) exceeded = true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    return !exceeded;
  });
  return exceeded;
}

template <class J>
Result<J> Parse(std::string_view text) {
  return ParseAs<J>(text);
}
template Result<Value> Parse<Value>(std::string_view text);
template Result<Ordered> Parse<Ordered>(std::string_view text);

Result<Value> ParseDoubles(std::string_view text) {
  // The parser reads "-0" as the integer 0; written "-0.0" it keeps its sign.
  std::string patched;
  std::size_t copied = 0;
  ForEachOutsideStrings(text, [&](std::size_t i) {
    if (IsNegativeZeroInteger(text, i)) {
      patched.append(text.substr(copied, i + 2 - copied));
      patched += ".0";
      copied = i + 2;
    }
    return true;
  });
  if (copied > 0) {
    patched.append(text.substr(copied));
    text = patched;
  }
  auto v = Parse(text);
  if (v) NumbersToDouble(*v);
  return v;
}

void NumbersToDouble(Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      v = static_cast<double>(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      v = static_cast<double>(v.get<std::uint64_t>());
      return;
    case Value::value_t::object:
    case Value::value_t::array:
      for (auto& element : v) NumbersToDouble(element);
      return;
    default:
      return;
  }
}

}  // namespace korvi::json

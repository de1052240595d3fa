// The fast reader: one pass over valid UTF-8 text, each string unescaped once
// straight into the value, integers exact in 64 bits. Anything it does not
// take (an error, invalid UTF-8, a number beyond 64 bits or out of double
// range, deeper nesting) is left to the full reader in read.cpp, which
// produces the messages.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/number.h"
#include "json/json.h"
#include "json/scan.h"
#include "json/utf8.h"
#include "platform/memory.h"

namespace korvi::json {
namespace {

// Huge pages under a large buffer about to be filled (platform/memory.h).
void AdviseHuge(void* p, std::size_t n) { platform::AdviseHugePages(p, n); }
constexpr std::size_t kHugeFrom = 4 << 20;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What each one-character escape stands for ("\\n" for a line break); 0
// where the character after a backslash is no such escape.
constexpr auto kUnescaped = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// Writes the UTF-8 form of a code point (at most 4 bytes) at d.
char* PutUtf8(char* d, unsigned long cp) {
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xC0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return d;
}

template <class J>
class Reader {
 public:
  Reader(std::string_view text, std::size_t maxDepth)
      : p_(text.data()), end_(text.data() + text.size()), maxDepth_(maxDepth) {}

  bool Document(J& out) {
    if (!Value(out, 0)) return false;
    SkipSpace();
    return p_ == end_;
  }

  // A top-level object read member by member: `member(key, value)` reads
  // or skips each value through `value`.
  bool TopMembers(MemberFn member, void* ctx) {
    SkipSpace();
    if (p_ == end_ || *p_ != '{') return false;
    if (!Members([&](std::string& key) {
          SkipSpace();
          MemberValue value(this);
          return member(ctx, key, value);
        }))
      return false;
    SkipSpace();
    return p_ == end_;
  }

  bool AtString() const { return p_ < end_ && *p_ == '"'; }
  bool ReadString(std::string& out) { return AtString() && String(out); }
  bool ReadValue(J& out) { return Value(out, 1); }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool Value(J& out, std::size_t depth) {
    SkipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return Literal("true");
      case 'f':
        out = false;
        return Literal("false");
      case 'n':
        out = nullptr;
        return Literal("null");
      default:
        return Number(out);
    }
  }

  bool Object(J& out, std::size_t depth) {
    if (depth > maxDepth_) return false;
    out = J::object();
    return Members([&](std::string& key) {
      J member;
      if (!Value(member, depth)) return false;
      out[std::move(key)] = std::move(member);  // the last of equal names wins
      return true;
    });
  }

  // The members of the object at p_ (its opening brace) up to and past its
  // closing brace: `value(key)` reads each value.
  template <class F>
  bool Members(F&& value) {
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(key)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  bool Array(J& out, std::size_t depth) {
    if (depth > maxDepth_) return false;
    ++p_;
    out = J::array();
    auto& elements = out.template get_ref<typename J::array_t&>();
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      elements.emplace_back();
      if (!Value(elements.back(), depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  // The closing quote of the string whose content starts at `from`: the
  // next quote not escaped by an odd run of backslashes.
  const char* ClosingQuote(const char* from) const {
    for (;;) {
      const void* q = std::memchr(from, '"', static_cast<std::size_t>(end_ - from));
      if (q == nullptr) return end_;
      const char* quote = static_cast<const char*>(q);
      const char* run = quote;
      while (run > from && run[-1] == '\\') --run;
      if ((quote - run) % 2 == 0) return quote;
      from = quote + 1;
    }
  }

  bool String(std::string& out) {
    ++p_;  // opening quote
    const char* hit = scan::StringEnd(p_, end_);
    if (hit < end_ && *hit == '"') {  // no escapes: one copy
      out.assign(p_, hit);
      p_ = hit + 1;
      return true;
    }
    // The text unescaped is never longer than as written; the copy loop
    // stores whole blocks and may run up to one block past what it keeps.
    const auto bound = static_cast<std::size_t>(ClosingQuote(hit) - p_) + scan::kBlock;
    bool ok = false;
    out.clear();
    out.resize_and_overwrite(bound, [&](char* d, std::size_t) {
      if (bound > kHugeFrom) AdviseHuge(d, bound);
      char* const begin = d;
      ok = Unescape(d);
      return ok ? static_cast<std::size_t>(d - begin) : 0;
    });
    return ok;
  }

  // Copies the rest of a string from p_ to d, undoing its escapes, up to
  // and past its closing quote; false on a control byte or a bad escape.
  bool Unescape(char*& out) {
    const char* p = p_;
    char* d = out;
    bool ok = false;
    for (;;) {
      const char* hit = scan::CopyToStringEnd(p, end_, d);
      d += hit - p;
      p = hit;
      if (p == end_ || *p != '\\') {  // the closing quote, a control byte or the end
        ok = p < end_ && *p == '"';
        if (ok) ++p;
        break;
      }
      if (end_ - p < 2) break;
      if (const char c = kUnescaped[static_cast<unsigned char>(p[1])]; c != 0) {
        *d++ = c;
        p += 2;
        continue;
      }
      if (p[1] != 'u') break;
      p_ = p + 2;
      long unit = Unit();
      if (unit < 0) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* save = p_;
        p_ += 2;
        const long low = Unit();
        if (low >= 0xDC00 && low <= 0xDFFF) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else {
          p_ = save;  // not a pair: the high half alone stands as U+FFFD
        }
      }
      // A lone surrogate is no character: it reads as U+FFFD.
      if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
      d = PutUtf8(d, static_cast<unsigned long>(unit));
      p = p_;
    }
    p_ = p;
    out = d;
    return ok;
  }

  // Four hex digits at p_, consumed; -1 when they are not.
  long Unit() {
    if (end_ - p_ < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = Hex(p_[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  bool Number(J& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    auto digits = [this] {
      const char* from = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > from;
    };
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      integer = false;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    if (integer && negative) {
      std::int64_t v = 0;
      auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out = v;
    } else if (integer) {
      std::uint64_t v = 0;
      auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out = v;
    } else {
      const std::optional<double> v = ParseDouble(std::string_view(start, p_ - start));
      if (!v) return false;
      out = *v;
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::size_t maxDepth_;
};

template <class J>
std::optional<J> Read(std::string_view text, std::size_t maxDepth) {
  if (!ValidUtf8(text.data(), text.size())) return std::nullopt;
  J out;
  Reader<J> reader(text, maxDepth);
  if (!reader.Document(out)) return std::nullopt;
  return out;
}

}  // namespace

bool MemberValue::IsString() const {
  return static_cast<const Reader<Value>*>(reader_)->AtString();
}
bool MemberValue::String(std::string& out) {
  return static_cast<Reader<Value>*>(reader_)->ReadString(out);
}
bool MemberValue::Read(Value& out) { return static_cast<Reader<Value>*>(reader_)->ReadValue(out); }

bool ReadMembers(std::string_view text, std::size_t maxDepth, MemberFn member, void* ctx) {
  if (!ValidUtf8(text.data(), text.size())) return false;
  Reader<Value> reader(text, maxDepth);
  return reader.TopMembers(member, ctx);
}

template <class J>
std::optional<J> ReadFast(std::string_view text, std::size_t maxDepth) {
  return Read<J>(text, maxDepth);
}
template std::optional<Value> ReadFast<Value>(std::string_view text, std::size_t maxDepth);
template std::optional<Ordered> ReadFast<Ordered>(std::string_view text, std::size_t maxDepth);

}  // namespace korvi::json

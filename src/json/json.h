// The JSON conventions of the wire: one writer for every JSON text the
// program produces, and a parser that refuses nesting deeper than 1,000.
//
// Writing rules: record members in insertion order (ordered_json) and generic
// object members sorted by name (json); "<", ">", "&" as \u003c \u003e
// \u0026; U+2028/U+2029 as \u2028/\u2029; other non-ASCII as plain UTF-8;
// every byte that is not part of valid UTF-8 replaced by U+FFFD; integers in
// decimal; doubles in the ECMAScript number text (negative zero as -0,
// NaN/Infinity as null). With indent > 0 every member and element stands on
// its own line, a member as "name": value; empty containers as {} and [];
// no line break at the end. Thread-safe: pure functions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"

namespace korvi::json {

using Value = nlohmann::json;            // generic values: keys sorted
using Ordered = nlohmann::ordered_json;  // records: keys in insertion order

inline constexpr std::size_t kMaxDepth = 1000;

// Where the writer puts its text: appends to `buf` and, given a sink, hands
// the text over whenever `chunk` bytes have collected (the sink writes and
// the buffer is emptied), so a long text never stands whole in memory. A
// chunk may run over by one escaped piece of a string (at most 224 KiB).
class Out {
 public:
  using Sink = void (*)(void* ctx, std::string& buf);
  explicit Out(std::string& buf, Sink sink = nullptr, void* ctx = nullptr,
               std::size_t chunk = static_cast<std::size_t>(-1))
      : buf_(buf), sink_(sink), ctx_(ctx), chunk_(sink ? chunk : static_cast<std::size_t>(-1)) {}
  void Put(std::string_view s) {
    if (buf_.size() + s.size() <= chunk_) {
      buf_.append(s);
    } else {
      PutLong(s);
    }
  }
  // Appends what `fill(char* at)` writes, at most `max` bytes; it returns
  // the end of what it wrote.
  template <class F>
  void Append(std::size_t max, F fill) {
    const std::size_t old = buf_.size();
    if (old + max > buf_.capacity()) buf_.reserve(std::max(old + max, 2 * buf_.capacity()));
    buf_.resize_and_overwrite(old + max, [&](char* p, std::size_t) {
      return static_cast<std::size_t>(fill(p + old) - p);
    });
    if (buf_.size() >= chunk_) Spill();
  }
  void Put(char c) {
    buf_.push_back(c);
    if (buf_.size() >= chunk_) Spill();
  }

 private:
  void PutLong(std::string_view s);
  void Spill();
  std::string& buf_;
  Sink sink_;
  void* ctx_;
  std::size_t chunk_;
};

// Writes `v` to `out`. Level 1 writes JSON text; level 2 writes the JSON
// text as the content of a JSON string (escaped once more, without the
// surrounding quotes), as a text result inside a reply needs.
void WriteTo(Out& out, const Ordered& v, int indent, int level = 1);
void WriteTo(Out& out, const Value& v, int indent, int level = 1);
// Writes `s` as a quoted JSON string (level 1), or that quoted string as
// string content (level 2).
void QuoteTo(Out& out, std::string_view s, int level = 1);
// Writes `s` as the content of a JSON string, escaped `level` times, without
// the quotes around it: a text handed over in pieces, each piece ending on a
// character boundary, reads as one string.
void ContentTo(Out& out, std::string_view s, int level = 1);

// indent 0 writes the compact form.
std::string Write(const Ordered& v, int indent = 0);
std::string Write(const Value& v, int indent = 0);

// The ECMAScript Number::toString text (RFC 8785 3.2.2.3) of a finite double;
// negative zero gives "-0".
std::string FormatNumber(double d);

// Writes `s` as a quoted JSON string by the escaping rules above; a byte that
// is not part of valid UTF-8 is written as the escape \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Replaces each byte that is not part of valid UTF-8 by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// True when brackets nest deeper than `max` (strings are skipped correctly).
bool NestingExceeds(std::string_view text, std::size_t max = kMaxDepth);

// Escapes of unpaired surrogates (valid JSON text, but no character) are read
// as U+FFFD: writes `text` with each such escape as \ufffd into `out` and
// returns true, or returns false (and leaves `out` alone) when it has none.
bool RepairLoneSurrogates(std::string_view text, std::string& out);

// Parses exactly one JSON value (white space around it allowed). Fails on
// nesting deeper than kMaxDepth, on trailing data, on invalid UTF-8 in
// strings, on empty input and on a leading byte-order mark. The message is
// the reader's own text (e.g. "parse error at line 1, column 5: ...").
// J is Value or Ordered.
template <class J = Value>
Result<J> Parse(std::string_view text);

// The fast reader behind Parse and ParseMessage: well-formed text in valid
// UTF-8 with nesting up to `maxDepth`; nothing for anything else (errors,
// invalid UTF-8, integers beyond 64 bits, numbers out of double range),
// which the full reader then reads for its message. Strings are unescaped
// once into the value; a lone surrogate escape reads as U+FFFD. J is Value
// or Ordered.
template <class J = Value>
std::optional<J> ReadFast(std::string_view text, std::size_t maxDepth = kMaxDepth);

// Reads one message line: invalid UTF-8 and lone surrogate escapes read as
// U+FFFD, nesting up to 10,000 levels. The error is the text of a parse
// error reply: "parse error: nesting is too deep" or "parse error: " and the
// reader's own message.
Result<Value> ParseMessage(std::string_view line);

// One member's value while an object is read member by member: read it
// once, as a string or as any value. A member not read is an error.
class MemberValue {
 public:
  explicit MemberValue(void* reader) : reader_(reader) {}
  bool IsString() const;
  // Reads a string value (false when the value is no string or is bad).
  bool String(std::string& out);
  // Reads any value, nested up to the reader's depth.
  bool Read(Value& out);

 private:
  void* reader_;
};

// Reads `text`, one JSON object in valid UTF-8, member by member without
// building the object: `member(ctx, key, value)` is called for each member in
// order and must read its value through `value`; it returns false to stop.
// False for anything else (not an object, an error, invalid UTF-8, a number
// the fast reader does not take, nesting deeper than `maxDepth`), or when
// `member` stopped.
using MemberFn = bool (*)(void* ctx, std::string_view key, MemberValue& value);
bool ReadMembers(std::string_view text, std::size_t maxDepth, MemberFn member, void* ctx);
template <class F>
bool ReadMembers(std::string_view text, std::size_t maxDepth, F&& member) {
  using Fn = std::remove_reference_t<F>;
  return ReadMembers(
      text, maxDepth,
      [](void* ctx, std::string_view key, MemberValue& value) {
        return (*static_cast<Fn*>(ctx))(key, value);
      },
      const_cast<void*>(static_cast<const void*>(&member)));
}

// The raw text of the last number that `text` (one JSON object) gives as its
// member `name`, when that number is read as a double (as a request id
// beyond 64 bits is, to be echoed byte for byte).
std::optional<std::string> RawNumberMember(std::string_view text, std::string_view name);

// Input quoted in a message (base/text.h): whole up to kMaxQuoted bytes,
// else its first kExcerpt bytes and "…".
using korvi::Excerpt;
using korvi::kExcerpt;
using korvi::kMaxQuoted;

// Converts every number in `v` to a double (generic payload values).
void NumbersToDouble(Value& v);

// Parse followed by NumbersToDouble, except that a "-0" in the text keeps its
// sign (the parser alone reads it as the integer 0).
Result<Value> ParseDoubles(std::string_view text);

}  // namespace korvi::json

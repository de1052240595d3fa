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

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvi::json {

using Value = nlohmann::json;            // generic values: keys sorted
using Ordered = nlohmann::ordered_json;  // records: keys in insertion order

inline constexpr std::size_t kMaxDepth = 1000;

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

// Parses exactly one JSON value (white space around it allowed). Fails on
// nesting deeper than kMaxDepth, on trailing data, on invalid UTF-8 in
// strings, on empty input and on a leading byte-order mark. The message is
// the reader's own text (e.g. "parse error at line 1, column 5: ...").
Result<Value> Parse(std::string_view text);
Result<Ordered> ParseOrdered(std::string_view text);

// Converts every number in `v` to a double (generic payload values).
void NumbersToDouble(Value& v);

// Parse followed by NumbersToDouble, except that a "-0" in the text keeps its
// sign (the parser alone reads it as the integer 0).
Result<Value> ParseDoubles(std::string_view text);

}  // namespace korvi::json

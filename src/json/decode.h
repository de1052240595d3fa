// Reading JSON values into C++ members with the place of each value known.
// A Path is a chain of parts that lives on the reader's stack (a member name,
// an element index); nothing is written while reading goes well, and the
// text of a failure, "cannot read <what> as <as> for <where>", is made only
// when a value does not fit. A Reader holds the words one kind of input uses
// in those texts (tool arguments, replies, the configuration file), so that
// every member of every record is read by the same few functions.
// Thread-safe: pure functions; a Path refers to its parent and to its name
// without owning them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "json/members.h"

namespace korvi::json {

// Where a value stands inside the value being read.
class Path {
 public:
  // The value as a whole: failures name no place.
  Path() = default;

  // "member <name>". The name must outlive the path.
  Path Member(std::string_view name) const {
    return Path(IsWhole() ? nullptr : this, Part::kMember, name, 0);
  }
  // "element <index> of <this>". This path must outlive the new one.
  Path Element(std::size_t index) const { return Path(this, Part::kElement, {}, index); }
  // "an element of <name>", naming this member's list without its index.
  Path AnyElement() const { return Path(this, Part::kAnyElement, {}, 0); }

  bool IsWhole() const { return part_ == Part::kWhole; }
  // The place in words; "" for the whole value.
  std::string Text() const;

 private:
  enum class Part { kWhole, kMember, kElement, kAnyElement };
  Path(const Path* parent, Part part, std::string_view name, std::size_t index)
      : parent_(parent), part_(part), name_(name), index_(index) {}

  const Path* parent_ = nullptr;
  Part part_ = Part::kWhole;
  std::string_view name_;
  std::size_t index_ = 0;
};

// "cannot read <what> as <as>", then " for <where>" unless `where` is the
// whole value.
std::unexpected<Error> CannotRead(std::string_view what, std::string_view as, const Path& where);

// "number <text> is out of range for the 64-bit integer <where>".
std::unexpected<Error> OutOfRange(std::string_view number, const Path& where);

// How a number that is no 64-bit integer is named in a failure.
enum class NumberWords {
  kKind,     // "number"
  kWritten,  // "number 1.5", as the writer writes the value
  kLiteral,  // "number 1.50", as the text had it (the library's own form when unknown)
};

// The words of one kind of input.
template <class J>
struct Words {
  std::string_view string = "a string";
  std::string_view integer = "an integer";
  std::string_view list = "a list";
  NumberWords number = NumberWords::kWritten;
  // A number with a fraction of zero in the 64-bit range reads as that
  // integer; beyond the range it fails with OutOfRange.
  bool wholeDoubles = false;
  // The place of a list's elements in failures: the list itself, the
  // element with its index, or "an element of" the list.
  enum class ElementPlace { kList, kIndexed, kAny } element = ElementPlace::kList;
  // The name of a value's kind ("string", "array", ...).
  std::string (*kind)(const J&) = [](const J& v) { return std::string(KindName(v)); };
};

// Reads values by one set of words. A null value leaves the member as it
// is; a value of another kind fails with the member's place.
template <class J>
class Reader {
 public:
  constexpr explicit Reader(Words<J> words = {}) : words_(words) {}

  // Moves the string out of `v`.
  Result<void> String(J& v, std::string& out, const Path& where) const {
    if (v.is_null()) return {};
    if (!v.is_string()) return Wrong(v, words_.string, where);
    out = std::move(v.template get_ref<std::string&>());
    return {};
  }

  // `literal` is the number's own text, when known.
  Result<void> Int64(const J& v, std::int64_t& out, const Path& where,
                     std::string_view literal = {}) const {
    if (v.is_null()) return {};
    if (const auto n = Int64Of(v)) {
      out = *n;
      return {};
    }
    if (!v.is_number()) return Wrong(v, words_.integer, where);
    if (words_.wholeDoubles) {
      if (v.is_number_unsigned()) return OutOfRange(Write(v), where);
      const double d = v.template get<double>();
      if (std::isfinite(d) && std::trunc(d) == d) {
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          out = static_cast<std::int64_t>(d);
          return {};
        }
        return OutOfRange(Write(v), where);
      }
    }
    switch (words_.number) {
      case NumberWords::kKind:
        return Wrong(v, words_.integer, where);
      case NumberWords::kLiteral:
        return CannotRead("number " + (literal.empty() ? v.dump() : std::string(literal)),
                          words_.integer, where);
      case NumberWords::kWritten:
        break;
    }
    return CannotRead("number " + Write(v), words_.integer, where);
  }

  // The elements are read into the list in place: the list takes the length
  // of `v`, and a null element keeps the entry the list had at its position.
  Result<void> Strings(J& v, std::vector<std::string>& out, const Path& where) const {
    if (v.is_null()) return {};
    if (!v.is_array()) return Wrong(v, words_.list, where);
    out.resize(v.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      J& e = v[i];
      if (e.is_null()) continue;
      if (e.is_string()) {
        out[i] = std::move(e.template get_ref<std::string&>());
        continue;
      }
      using Place = typename Words<J>::ElementPlace;
      switch (words_.element) {
        case Place::kList:
          return Wrong(e, words_.string, where);
        case Place::kIndexed:
          return Wrong(e, words_.string, where.Element(i));
        case Place::kAny:
          return Wrong(e, words_.string, where.AnyElement());
      }
    }
    return {};
  }

  // "cannot read <kind of v> as <as> for <where>".
  std::unexpected<Error> Wrong(const J& v, std::string_view as, const Path& where) const {
    return CannotRead(words_.kind(v), as, where);
  }

 private:
  Words<J> words_;
};

}  // namespace korvi::json

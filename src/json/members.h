// Reading the members of a JSON object the way replies and the configuration
// file are read: names matched without regard to letter case, members in the
// order of the text with repeats kept, so that the last one wins; the kind
// name of a value and exact integer reading for the messages of the modules.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace korvi::json {

// One member of an object as it stands in the text.
template <class J>
struct Member {
  std::string name;
  J value;
  // The number's own text when it has a fraction or an exponent, and "-0"
  // for that integer (which the value holds as 0); empty otherwise.
  std::string literal{};
};

// The members of the object that `text` holds, in the order of the text,
// repeats included; none for a bare null. Values inside the members hold an
// integer "-0" as the double -0.0. Fails with the reader's message (as
// Parse) on text that is not exactly one JSON value, and with "cannot read
// <kind> as <what>" on another kind of value.
template <class J>
Result<std::vector<Member<J>>> ObjectMembers(std::string_view text, std::string_view what);

// The members of an object value (iteration order, values copied).
template <class J>
std::vector<Member<J>> MembersOf(const J& object);

// Whether the member name `key` is the ASCII name `name` without regard to
// letter case, as simple case folding has it: ASCII letters, and the long s
// (U+017F) and the Kelvin sign (U+212A), which fold to "s" and "k".
bool NameMatches(std::string_view key, std::string_view name);

// A member a reader wants, and what it does with the member (it may take the
// value away).
template <class J>
struct Field {
  std::string_view name;
  std::function<Result<void>(Member<J>&)> read;
};

// Calls, for each member in order, the reader of the first field whose name
// matches the member's (NameMatches); other members are passed over. Stops at
// the first failure.
template <class J>
Result<void> ReadFields(std::vector<Member<J>>& members, std::initializer_list<Field<J>> fields);

// "null", "boolean", "string", "array", "object" or "number".
template <class J>
std::string_view KindName(const J& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "number";
}

// The value of an integer number that fits 64 bits signed; nothing for
// another number or kind.
template <class J>
std::optional<std::int64_t> Int64Of(const J& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<std::int64_t>();
  return std::nullopt;
}

// `v` as the other kind of value (a record value from a generic one or the
// reverse), with every number as a double when `doubles`. A value passed as
// an rvalue gives its strings up instead of copying them.
template <class To, class From>
To Converted(From&& v, bool doubles = false) {
  using F = std::remove_cvref_t<From>;
  constexpr bool kTake = !std::is_lvalue_reference_v<From>;
  const auto pass = [](auto& part) -> decltype(auto) {
    if constexpr (kTake) {
      return std::move(part);
    } else {
      return std::as_const(part);
    }
  };
  switch (v.type()) {
    case F::value_t::object: {
      To out = To::object();
      for (auto& [name, member] : v.items()) out[name] = Converted<To>(pass(member), doubles);
      return out;
    }
    case F::value_t::array: {
      To out = To::array();
      for (auto& element : v) out.push_back(Converted<To>(pass(element), doubles));
      return out;
    }
    case F::value_t::string:
      if constexpr (kTake) {
        return std::move(v.template get_ref<std::string&>());
      } else {
        return v.template get_ref<const std::string&>();
      }
    case F::value_t::boolean:
      return v.template get<bool>();
    case F::value_t::number_integer:
      if (doubles) return static_cast<double>(v.template get<std::int64_t>());
      return v.template get<std::int64_t>();
    case F::value_t::number_unsigned:
      if (doubles) return static_cast<double>(v.template get<std::uint64_t>());
      return v.template get<std::uint64_t>();
    case F::value_t::number_float:
      return v.template get<double>();
    default:
      return nullptr;
  }
}

// The text of the first JSON value in `text` (leading white space dropped,
// whatever follows the value cut off), found without reading it: a container
// ends at the bracket that closes the first one (strings skipped), a scalar at
// the end of its token. Nothing is validated; "" for blank text.
std::string_view FirstValueText(std::string_view text);

}  // namespace korvi::json

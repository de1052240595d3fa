// Tool input records described once: a field table per record drives the
// input schema that tools/list shows, the validation of call arguments
// against it, the decoding into the C++ record, and (for records that are
// also request bodies) the writing of the record with empty optional members
// left out.
//
//   struct ReadInput { std::string path; };
//   const auto rec = mcp::Record<ReadInput>()
//       .Field("path", &ReadInput::path, mcp::kRequired, "相对模板根的文件路径");
//
// Member kinds and their schemas: std::string "string", bool "boolean",
// std::int64_t "integer", std::optional<std::int64_t> ["null","integer"],
// std::vector<std::string> ["null","array"] of strings, std::optional<json>
// (any JSON value) an empty schema. Embed() adds the members of an inner
// record as members of the outer one.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "json/decode.h"
#include "json/json.h"

namespace korvi::mcp {

enum class Presence { kRequired, kOptional };
inline constexpr Presence kRequired = Presence::kRequired;
inline constexpr Presence kOptional = Presence::kOptional;

using AnyValue = std::optional<json::Value>;

namespace detail {

std::string TypeName(const json::Value& v);
Result<std::int64_t> ToInt64(const json::Value& v, const std::string& member);

// Tool arguments name an integral number "integer" and take a whole double
// as an integer.
inline constexpr json::Reader<json::Value> kArguments(json::Words<json::Value>{
    .wholeDoubles = true,
    .element = json::Words<json::Value>::ElementPlace::kAny,
    .kind = &TypeName,
});

template <class M>
struct Kind;

template <>
struct Kind<std::string> {
  static json::Ordered Schema() { return {{"type", "string"}}; }
  static Result<void> Decode(std::string& m, json::Value& v, const json::Path& where) {
    return kArguments.String(v, m, where);
  }
  static bool Empty(const std::string& m) { return m.empty(); }
  static json::Ordered Encode(const std::string& m) { return m; }
};

template <>
struct Kind<bool> {
  static json::Ordered Schema() { return {{"type", "boolean"}}; }
  static Result<void> Decode(bool& m, const json::Value& v, const json::Path& where) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return kArguments.Wrong(v, "a boolean", where);
    m = v.get<bool>();
    return {};
  }
  static bool Empty(bool m) { return !m; }
  static json::Ordered Encode(bool m) { return m; }
};

template <>
struct Kind<std::int64_t> {
  static json::Ordered Schema() { return {{"type", "integer"}}; }
  static Result<void> Decode(std::int64_t& m, const json::Value& v, const json::Path& where) {
    return kArguments.Int64(v, m, where);
  }
  static bool Empty(std::int64_t m) { return m == 0; }
  static json::Ordered Encode(std::int64_t m) { return m; }
};

template <>
struct Kind<std::optional<std::int64_t>> {
  static json::Ordered Schema() { return {{"type", {"null", "integer"}}}; }
  static Result<void> Decode(std::optional<std::int64_t>& m, const json::Value& v,
                             const json::Path& where) {
    if (v.is_null()) {
      m.reset();
      return {};
    }
    std::int64_t n = 0;
    if (auto r = kArguments.Int64(v, n, where); !r) return r;
    m = n;
    return {};
  }
  static bool Empty(const std::optional<std::int64_t>& m) { return !m.has_value(); }
  static json::Ordered Encode(const std::optional<std::int64_t>& m) {
    return m ? json::Ordered(*m) : json::Ordered(nullptr);
  }
};

template <>
struct Kind<std::vector<std::string>> {
  static json::Ordered Schema() {
    return {{"type", {"null", "array"}}, {"items", {{"type", "string"}}}};
  }
  static Result<void> Decode(std::vector<std::string>& m, json::Value& v, const json::Path& where) {
    m.clear();
    return kArguments.Strings(v, m, where);
  }
  static bool Empty(const std::vector<std::string>& m) { return m.empty(); }
  static json::Ordered Encode(const std::vector<std::string>& m) {
    json::Ordered a = json::Ordered::array();
    for (const auto& s : m) a.push_back(s);
    return a;
  }
};

template <>
struct Kind<AnyValue> {
  static json::Ordered Schema() { return json::Ordered::object(); }
  static Result<void> Decode(AnyValue& m, json::Value& v, const json::Path&) {
    m = std::move(v);
    return {};
  }
  static bool Empty(const AnyValue& m) { return !m.has_value() || m->is_null(); }
  static json::Ordered Encode(const AnyValue& m);
};

}  // namespace detail

template <class T>
struct FieldDef {
  std::string name;
  bool required = false;
  std::string description;
  json::Ordered schema;
  // Decodes the member's value, moving from it.
  std::function<Result<void>(T&, json::Value&)> decode;
  // Adds the member to `out` unless it is optional and empty.
  std::function<void(const T&, json::Ordered&)> encode;
};

template <class T>
class Record {
 public:
  template <class M>
  Record&& Field(std::string name, M T::*member, Presence presence, std::string description) && {
    Add(std::move(name), member, presence, std::move(description));
    return std::move(*this);
  }
  template <class M>
  Record& Field(std::string name, M T::*member, Presence presence, std::string description) & {
    Add(std::move(name), member, presence, std::move(description));
    return *this;
  }

  // The members of `inner` become members of this record, in their order.
  template <class I>
  Record&& Embed(I T::*member, const Record<I>& inner) && {
    for (const auto& f : inner.Fields()) {
      FieldDef<T> d{f.name, f.required, f.description, f.schema, nullptr, nullptr};
      d.decode = [member, dec = f.decode](T& t, json::Value& v) { return dec(t.*member, v); };
      d.encode = [member, enc = f.encode](const T& t, json::Ordered& out) { enc(t.*member, out); };
      fields_.push_back(std::move(d));
    }
    return std::move(*this);
  }

  const std::vector<FieldDef<T>>& Fields() const { return fields_; }

  // The object schema: properties in declaration order, required members,
  // no additional properties.
  json::Ordered Schema() const {
    json::Ordered props = json::Ordered::object();
    json::Ordered required = json::Ordered::array();
    for (const auto& f : fields_) {
      props[f.name] = f.schema;
      if (f.required) required.push_back(f.name);
    }
    json::Ordered s = {{"type", "object"}, {"properties", std::move(props)}};
    if (!required.empty()) s["required"] = std::move(required);
    s["additionalProperties"] = false;
    return s;
  }

  // Decodes validated arguments (an object). Member names match exactly.
  // Only the members the record names are copied.
  Result<T> Decode(const json::Value& args) const {
    T t{};
    if (!args.is_object()) return t;
    for (const auto& f : fields_) {
      auto it = args.find(f.name);
      if (it == args.end()) continue;
      json::Value copy = *it;
      auto r = f.decode(t, copy);
      if (!r) return std::unexpected(r.error());
    }
    return t;
  }
  // The same, moving strings and values out of `args` instead of copying.
  Result<T> Decode(json::Value&& args) const {
    T t{};
    if (!args.is_object()) return t;
    for (const auto& f : fields_) {
      auto it = args.find(f.name);
      if (it == args.end()) continue;
      auto r = f.decode(t, *it);
      if (!r) return std::unexpected(r.error());
    }
    return t;
  }

  // Writes the record as an object: members in declaration order, optional
  // members left out when empty.
  json::Ordered Encode(const T& t) const {
    json::Ordered out = json::Ordered::object();
    for (const auto& f : fields_) f.encode(t, out);
    return out;
  }

 private:
  template <class M>
  void Add(std::string name, M T::*member, Presence presence, std::string description) {
    using K = detail::Kind<M>;
    const bool required = presence == kRequired;
    json::Ordered schema = K::Schema();
    if (!description.empty()) schema["description"] = description;
    FieldDef<T> d{name, required, std::move(description), std::move(schema), nullptr, nullptr};
    d.decode = [member, name](T& t, json::Value& v) {
      return K::Decode(t.*member, v, json::Path().Member(name));
    };
    d.encode = [member, name, required](const T& t, json::Ordered& out) {
      if (!required && K::Empty(t.*member)) return;
      out[name] = K::Encode(t.*member);
    };
    fields_.push_back(std::move(d));
  }

  std::vector<FieldDef<T>> fields_;
};

}  // namespace korvi::mcp

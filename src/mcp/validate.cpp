// Validation of tool arguments against the input schema a Record derives:
// types, required members, no additional members; the first failure is
// reported with its place.
#include "mcp/validate.h"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/record.h"

namespace korvi::mcp {
namespace {

// A short text of a value for a message.
std::string Brief(const json::Value& v) {
  std::string s = json::Write(v);
  if (s.size() > 80) s = s.substr(0, 77) + "...";
  return s;
}

bool IsIntegral(const json::Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return false;
}

bool HasType(const json::Value& v, const std::string& type) {
  if (type == "null") return v.is_null();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "integer") return IsIntegral(v);
  if (type == "number") return v.is_number();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return false;
}

std::string Quoted(const std::string& s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// Where a value stands, as a chain up to the arguments; its text ("root",
// "/properties/path", "/items/0") is built only for a message.
struct Where {
  const Where* parent = nullptr;
  std::string_view property;  // set: "/properties/<property>"
  std::size_t item = 0;       // otherwise, below the root: "/items/<item>"

  std::string Text() const {
    if (parent == nullptr) return "root";
    if (!property.empty()) return "/properties/" + std::string(property);
    return (parent->parent == nullptr ? std::string() : parent->Text()) + "/items/" +
           std::to_string(item);
  }
};

Result<void> Check(const json::Ordered& schema, const json::Value& v, const Where& where) {
  auto fail = [&](const std::string& what) {
    return Fail("validating " + where.Text() + ": " + what);
  };
  if (auto t = schema.find("type"); t != schema.end()) {
    bool ok = false;
    if (t->is_string()) {
      ok = HasType(v, t->get_ref<const std::string&>());
    } else {
      for (const auto& e : *t) ok = ok || HasType(v, e.get_ref<const std::string&>());
    }
    if (!ok) {
      std::vector<std::string> types;
      if (t->is_string()) {
        types.push_back(t->get<std::string>());
      } else {
        for (const auto& e : *t) types.push_back(e.get<std::string>());
      }
      std::string want;
      if (types.size() == 1) {
        want = Quoted(types[0]);
      } else {
        want = "one of [";
        for (std::size_t i = 0; i < types.size(); ++i) want += (i ? "," : "") + Quoted(types[i]);
        want += "]";
      }
      return fail("type: " + Brief(v) + " has type " + Quoted(detail::TypeName(v)) + ", want " +
                  want);
    }
  }
  if (v.is_object()) {
    const auto props = schema.find("properties");
    if (auto req = schema.find("required"); req != schema.end()) {
      std::vector<std::string> missing;
      for (const auto& r : *req) {
        const auto& name = r.get_ref<const std::string&>();
        if (!v.contains(name)) missing.push_back(name);
      }
      if (!missing.empty()) {
        std::string list = "[";
        for (std::size_t i = 0; i < missing.size(); ++i)
          list += (i ? "," : "") + Quoted(missing[i]);
        return fail("required: missing properties: " + list + "]");
      }
    }
    if (auto ap = schema.find("additionalProperties");
        ap != schema.end() && ap->is_boolean() && !ap->get<bool>()) {
      // The list of names is quoted as other long inputs are: beyond a few
      // KiB only its start is kept.
      std::string list;
      for (const auto& [k, _] : v.items()) {
        if (props != schema.end() && props->contains(k)) continue;
        list += list.empty() ? "[" : ",";
        json::AppendQuoted(list, k);
        if (list.size() > json::kMaxQuoted) break;
      }
      if (!list.empty()) {
        return fail("unexpected additional properties " + json::Excerpt(list + "]"));
      }
    }
    if (props != schema.end()) {
      for (const auto& [k, sub] : props->items()) {
        auto it = v.find(k);
        if (it == v.end()) continue;
        auto r = Check(sub, *it, Where{&where, k, 0});
        if (!r) return r;
      }
    }
  }
  if (v.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      std::size_t i = 0;
      for (const auto& e : v) {
        auto r = Check(*items, e, Where{&where, {}, i++});
        if (!r) return r;
      }
    }
  }
  return {};
}

}  // namespace

Result<void> Validate(const json::Ordered& schema, const json::Value& value) {
  return Check(schema, value, Where{});
}

}  // namespace korvi::mcp

// The parts of Record that need no template: the kind names of values and
// the integer reading of tool arguments, and the writing of any-value
// members.
#include "mcp/record.h"

#include <cmath>
#include <limits>
#include <string>

#include "json/members.h"

namespace korvi::mcp::detail {
namespace {

json::Ordered ToOrdered(const json::Value& v) { return json::Converted<json::Ordered>(v); }

}  // namespace

std::string TypeName(const json::Value& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d ? "integer" : "number";
  }
  return v.is_number() ? "integer" : std::string(json::KindName(v));
}

Result<std::int64_t> ToInt64(const json::Value& v, const std::string& member) {
  std::int64_t n = 0;
  if (v.is_null()) return kArguments.Wrong(v, "an integer", json::Path().Member(member));
  if (auto r = kArguments.Int64(v, n, json::Path().Member(member)); !r) {
    return std::unexpected(r.error());
  }
  return n;
}

json::Ordered Kind<AnyValue>::Encode(const AnyValue& m) {
  return m ? ToOrdered(*m) : json::Ordered(nullptr);
}

}  // namespace korvi::mcp::detail

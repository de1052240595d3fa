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
  if (const auto n = json::Int64Of(v)) return *n;
  if (v.is_number_unsigned()) {
    // Beyond the range: reported below.
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
    if (!std::isfinite(d) || std::trunc(d) != d)
      return Fail("cannot read number " + json::Write(v) + " as an integer for member " + member);
  } else {
    return Fail("cannot read " + TypeName(v) + " as an integer for member " + member);
  }
  return Fail("number " + json::Write(v) + " is out of range for the 64-bit integer member " +
              member);
}

json::Ordered Kind<AnyValue>::Encode(const AnyValue& m) {
  return m ? ToOrdered(*m) : json::Ordered(nullptr);
}

}  // namespace korvi::mcp::detail

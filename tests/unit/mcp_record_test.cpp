// Reading integer members of tool arguments and naming the kind of a value
// for the argument messages.
#include <gtest/gtest.h>

#include <string>

#include "mcp/record.h"

namespace korvi::mcp::detail {
namespace {

// Each case parses its text, checks the kind TypeName reports, and then reads it with ToInt64
// under the member name "n". The exact 64-bit limits are accepted and anything one past them
// fails. A whole-valued number is judged by its value, not its spelling: "2.0" reads as 2, and
// "1e19" is reported as out of range with its digits written out.
TEST(McpRecordInteger, ReadsExactIntegersAndNamesTheRest) {
  const struct {
    std::string text;
    std::string kind;
    std::string want;  // the integer, or "ERR " and the message
  } cases[] = {
      {"5", "integer", "5"},
      {"-9223372036854775808", "integer", "-9223372036854775808"},
      {"9223372036854775807", "integer", "9223372036854775807"},
      {"9223372036854775808", "integer",
       "ERR number 9223372036854775808 is out of range for the 64-bit integer member n"},
      {"18446744073709551615", "integer",
       "ERR number 18446744073709551615 is out of range for the 64-bit integer member n"},
      {"2.0", "integer", "2"},
      {"1e19", "integer",
       "ERR number 10000000000000000000 is out of range for the 64-bit "
       "integer member n"},
      {"1.5", "number", "ERR cannot read number 1.5 as an integer for member n"},
      {R"("5")", "string", "ERR cannot read string as an integer for member n"},
      {"null", "null", "ERR cannot read null as an integer for member n"},
      {"[]", "array", "ERR cannot read array as an integer for member n"},
      {"{}", "object", "ERR cannot read object as an integer for member n"},
      {"true", "boolean", "ERR cannot read boolean as an integer for member n"},
  };
  for (const auto& c : cases) {
    const json::Value v = json::Value::parse(c.text);
    // TypeName tells a whole number ("integer") from a fractional one ("number"), which is why 5
    // and 1.5 get different kinds.
    EXPECT_EQ(TypeName(v), c.kind) << c.text;
    const auto n = ToInt64(v, "n");
    // A success prints through std::to_string and a failure is prefixed with "ERR ", so one
    // expected string covers both outcomes.
    EXPECT_EQ(n ? std::to_string(*n) : "ERR " + n.error().message, c.want) << c.text;
  }
}

}  // namespace
}  // namespace korvi::mcp::detail

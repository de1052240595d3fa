// Number text to double: exact bits for the cases where parsers differ
// (rounding ties, subnormals, the ends of the range), refusal of what is not
// a decimal number or not a finite, non-vanishing double.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "base/number.h"

namespace korvi {
namespace {

TEST(ParseDouble, GivesTheCorrectlyRoundedBits) {
  const struct {
    const char* text;
    std::uint64_t bits;
  } cases[] = {
      {"0", 0x0},
      {"-0.0", 0x8000000000000000},
      {"0.1", 0x3fb999999999999a},
      {"0.30000000000000004", 0x3fd3333333333334},
      {"3.141592653589793", 0x400921fb54442d18},
      {"-2.5e-3", 0xbf647ae147ae147b},
      {"1E+2", 0x4059000000000000},
      {"9007199254740993", 0x4340000000000000},  // a tie: to even
      {"123456789012345678901234567890", 0x45f8ee90ff6c373e},
      {"1.7976931348623157e308", 0x7fefffffffffffff},   // the largest double
      {"2.2250738585072011e-308", 0x000fffffffffffff},  // the largest subnormal
      {"1e-310", 0x000012688b70e62b},
      {"4.9406564584124654e-324", 0x1},  // the smallest subnormal
      {"2.4703282292062328e-324", 0x1},  // just above half of it
  };
  for (const auto& c : cases) {
    const std::optional<double> v = ParseDouble(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), c.bits) << c.text;
  }
}

TEST(ParseDouble, RefusesWhatIsNotAFiniteDecimalNumber) {
  for (const std::string text :
       {"", "1e400", "1.7976931348623159e308", "-1e999", "2.4703282292062327e-324", "1e-400", "inf",
        "nan", "0x1p3", " 1", "1 ", "+1", "1,5", "1.5x", "--1"}) {
    EXPECT_FALSE(ParseDouble(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace korvi

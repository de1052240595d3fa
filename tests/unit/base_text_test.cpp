// The shared text helpers: quoting a text for a message in both styles.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace korvi {
namespace {

TEST(TextQuote, StylesDifferOnlyInWhatCountsAsUnprintable) {
  const struct {
    std::string in;
    std::string printable;  // the default style
    std::string controls;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"nope", R"("nope")", R"("nope")"},
      {"a<b>&c", R"("a<b>&c")", R"("a<b>&c")"},
      {"工具\"\\", R"("工具\"\\")", R"("工具\"\\")"},
      {"t\n\r\t", R"("t\n\r\t")", R"("t\n\r\t")"},
      {"\a\b\f\v", R"("\a\b\f\v")", R"("\x07\x08\x0c\x0b")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")", R"("\x00\x01\x1f\x7f")"},
      {"a\u00A0\u2028\uFEFF", R"("a\u00a0\u2028\ufeff")", "\"a\u00A0\u2028\uFEFF\""},
      {"\U000F0000\u00AD", R"("\U000f0000\u00ad")", "\"\U000F0000\u00AD\""},
      {"\xC2\x85", R"("\u0085")", "\"\xC2\x85\""},
      {"\xff\xc3(\xed\xa0\x80", R"("\xff\xc3(\xed\xa0\x80")", R"("\xff\xc3(\xed\xa0\x80")"},
      {"中文 é 😀", R"("中文 é 😀")", R"("中文 é 😀")"},
  };
  for (const auto& c : cases) {
    // Calling Quote with no style must behave exactly like kPrintable.
    EXPECT_EQ(Quote(c.in), c.printable) << c.in;
    EXPECT_EQ(Quote(c.in, QuoteStyle::kPrintable), c.printable) << c.in;
    EXPECT_EQ(Quote(c.in, QuoteStyle::kControls), c.controls) << c.in;
  }
}

}  // namespace
}  // namespace korvi

// The UTF-8 check of our own (the one the Windows build uses) against a table
// of well-formed and broken sequences at every position of a 16-byte block,
// and against the check of the build (simdjson on Linux) on random texts.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/utf8.h"

namespace korvi::json {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(JsonUtf8, SequencesAtEveryOffsetOfABlock) {
  const Case cases[] = {
      {"ascii", "a", true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE6\xA8\xA1", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF", "\xFF", false},
      {"cut two bytes", "\xC3", false},
      {"cut four bytes", "\xF0\x9F\x98", false},
      {"bad second continuation", "\xE6\xA8\x41", false},
  };
  for (const Case& c : cases) {
    for (std::size_t pad = 0; pad < 40; ++pad) {
      const std::string text = std::string(pad, 'x') + c.bytes + std::string(40 - pad, 'y');
      EXPECT_EQ(ValidUtf8Sse2(text.data(), text.size()), c.valid) << c.name << " at " << pad;
      const std::string atEnd = std::string(pad, 'x') + c.bytes;
      EXPECT_EQ(ValidUtf8Sse2(atEnd.data(), atEnd.size()), c.valid) << c.name << " ending " << pad;
    }
  }
  EXPECT_TRUE(ValidUtf8Sse2("", 0));
}

TEST(JsonUtf8, AgreesWithTheBuildsCheckOnRandomTexts) {
  std::mt19937 rng(20);
  // Mostly ASCII with runs of the bytes that start and continue sequences.
  const unsigned char pool[] = {'a',  ' ',  '"',  0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC2,
                                0xC3, 0xDF, 0xE0, 0xE6, 0xED, 0xEF, 0xF0, 0xF4, 0xF5};
  std::uniform_int_distribution<int> len(0, 80);
  std::uniform_int_distribution<int> pick(0, sizeof pool - 1);
  std::uniform_int_distribution<int> ascii(0, 3);
  for (int round = 0; round < 200000; ++round) {
    std::string s(static_cast<std::size_t>(len(rng)), 'a');
    for (char& ch : s) ch = ascii(rng) != 0 ? 'a' : static_cast<char>(pool[pick(rng)]);
    ASSERT_EQ(ValidUtf8Sse2(s.data(), s.size()), ValidUtf8(s.data(), s.size())) << s;
  }
}

}  // namespace
}  // namespace korvi::json

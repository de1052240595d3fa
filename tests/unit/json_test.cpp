/*
 * Tests the JSON text layer: quoting strings by the wire rules, repairing invalid UTF-8, compact
 * and indented writing, ECMAScript number text, what Parse refuses and the messages it gives, the
 * 1000-level nesting limit, round trips, and reading numbers as doubles. StringCases feeds both
 * the quoting test and the round-trip test, so the writer and the reader are checked against the
 * same inputs. Most checks run on both Value and Ordered: Value writes members sorted by bytes,
 * while Ordered writes them in insertion order.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace korvi::json {
namespace {

// Joins n copies of s; when n is zero or less the result is empty.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

struct StringCase {
  const char* name;
  std::string in;
  std::string quoted;  // AppendQuoted output
};

std::vector<StringCase> StringCases() {
  return {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"html", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line separators", "x\u2028y\u2029", R"("x\u2028y\u2029")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\0\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"delete kept", "a\x7f", "\"a\x7f\""},
      {"quote and backslash", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"cjk kept", "中文：模板", "\"中文：模板\""},
      {"four-byte kept", "😀", "\"😀\""},
      {"other U+20xx kept", "\u2027\u202a", "\"\u2027\u202a\""},
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence",
       "\xe4\xb8"
       "A",
       R"("\ufffd\ufffdA")"},
      {"truncated at end", "ok\xe4", R"("ok\ufffd")"},
      {"overlong two-byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"byte FF", "\xff<", R"("\ufffd\u003c")"},
      {"invalid between valid", "中\xff文", "\"中\\ufffd文\""},
  };
}

// Writing a string Value must give exactly what AppendQuoted gives.
TEST(JsonQuote, EscapesByTheWireRules) {
  for (const auto& c : StringCases()) {
    EXPECT_EQ(Quoted(c.in), c.quoted) << c.name;
    EXPECT_EQ(Write(Value(c.in)), c.quoted) << c.name;
  }
}

// The text already in out is kept, and the quoted string follows it.
TEST(JsonQuote, AppendsToExistingText) {
  std::string out = "x=";
  AppendQuoted(out, "<");
  EXPECT_EQ(out, R"(x="\u003c")");
}

// Unlike AppendQuoted, nothing valid is escaped, so "<&>" and U+2028 pass through unchanged. The
// three-byte start of a four-byte character, "\xf0\x9f\x98", gives three replacements.
TEST(JsonToValidUtf8, ReplacesEachInvalidByte) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain <&>", "plain <&>"},
      {"中文😀\u2028", "中文😀\u2028"},
      {"a\x80z", "a\uFFFDz"},
      {"\xe4\xb8"
       "A",
       "\uFFFD\uFFFDA"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},
      {"\xed\xbf\xbf", "\uFFFD\uFFFD\uFFFD"},
      {"\xff\xfe", "\uFFFD\uFFFD"},
      {"\xf0\x9f\x98", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUtf8(c.in), c.want) << c.in;
}

// With an indent, each element sits on its own line at indent times its depth, and the name is
// followed by ": ". Empty containers stay "[]" or "{}" on one line. Without an indent the same
// value is written with no white space at all.
TEST(JsonWrite, IndentsNestedContainersOnePerLine) {
  Ordered v;
  v["name"] = "x";
  v["list"] = Ordered::array({1, Ordered::array(), Ordered::object(), "s"});
  v["obj"]["inner"]["deep"] = Ordered::array({true, nullptr});
  v["empty"] = Ordered::object();
  v["none"] = Ordered::array();
  EXPECT_EQ(Write(v, 2),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {},\n"
            "    \"s\"\n"
            "  ],\n"
            "  \"obj\": {\n"
            "    \"inner\": {\n"
            "      \"deep\": [\n"
            "        true,\n"
            "        null\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}");
  EXPECT_EQ(Write(v), R"({"name":"x","list":[1,[],{},"s"],"obj":{"inner":{"deep":[true,null]}},)"
                      R"("empty":{},"none":[]})");
}

// A top-level scalar or empty container gets no newline. With an indent of 4, the one element is
// four spaces in.
TEST(JsonWrite, ScalarsAndEmptyContainersAtTopLevel) {
  EXPECT_EQ(Write(Value::object(), 2), "{}");
  EXPECT_EQ(Write(Value::array(), 2), "[]");
  EXPECT_EQ(Write(Value(nullptr), 2), "null");
  EXPECT_EQ(Write(Value("a<"), 2), R"("a\u003c")");
  EXPECT_EQ(Write(Value::array({false}), 4), "[\n    false\n]");
}

// Value sorts names by their bytes. "Beta" starts with 0x42 and so comes before the lowercase
// names, and "é" starts with 0xC3 and so comes last.
TEST(JsonWrite, RecordsKeepInsertionOrderGenericObjectsSortByBytes) {
  Ordered rec;
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  rec["é"] = 3;
  rec["Beta"] = 4;
  EXPECT_EQ(Write(rec), R"({"zeta":1,"alpha":2,"é":3,"Beta":4})");

  Value generic;
  generic["zeta"] = 1;
  generic["alpha"] = 2;
  generic["é"] = 3;
  generic["Beta"] = 4;
  EXPECT_EQ(Write(generic), R"({"Beta":4,"alpha":2,"zeta":1,"é":3})");

  // Member names follow the string rules too.
  Value keyed;
  keyed["a<b"] = "c&d";
  EXPECT_EQ(Write(keyed, 2), "{\n  \"a\\u003cb\": \"c\\u0026d\"\n}");
}

// Whole doubles below 1e21 are written in full decimal, and from 1e21 up they take the form "e+".
// Small values stay decimal down to 1e-6, and 1e-7 switches to "e-". 9007199254740993.0 is already
// the double 9007199254740992 before it is formatted.
TEST(JsonNumber, EcmaScriptText) {
  struct Case {
    double in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {20.0, "20"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.2345e21, "1.2345e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123e-20, "1.23e-18"},
      {0.1, "0.1"},
      {-0.000123, "-0.000123"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1e300, "-1e+300"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.in), c.want) << c.want;
    EXPECT_EQ(Write(Value(c.in)), c.want) << c.want;
  }
}

// NaN and both infinities have no JSON text, so each is written as null.
TEST(JsonNumber, NonFiniteWritesNull) {
  const Value v = Value::array({std::nan(""), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(Write(v), "[null,null,null]");
}

// Integers are written digit for digit, even the uint64 maximum, and never take a fraction or an
// exponent.
TEST(JsonNumber, IntegersInPlainDecimal) {
  const Ordered v = Ordered::array({0, -1, 16777216, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::uint64_t>::max()});
  EXPECT_EQ(Write(v),
            "[0,-1,16777216,-9223372036854775808,9223372036854775807,18446744073709551615]");
}

TEST(JsonParse, ReadsOneValueWithSurroundingWhiteSpace) {
  auto v = Parse(" \n\t{\"b\":[1,2.5,\"x\"],\"a\":null}\r\n ");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(Write(*v), R"({"a":null,"b":[1,2.5,"x"]})");

  auto o = Parse<Ordered>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(o) << o.error().message;
  // The repeated "b" also keeps its first position.
  EXPECT_EQ(Write(*o), R"({"b":3,"a":2})");  // a repeated member keeps its last value
}

// Each refusal must come with a message that is already valid UTF-8, even when the input held
// invalid bytes. Ordered must refuse the same texts.
TEST(JsonParse, RefusesMalformedText) {
  const std::vector<std::string> bad = {
      "",
      "   ",
      "{} x",
      "1 2",
      "{\"a\":1}}",
      "[1,]",
      "{'a':1}",
      "nul",
      "\"a\x01\"",         // raw control character
      "\"a\xff\"",         // invalid UTF-8 in a string
      "\"\xed\xa0\x80\"",  // UTF-8 encoded surrogate
      "\xef\xbb\xbf{}",    // byte-order mark
      "[1] // comment",
  };
  for (const auto& text : bad) {
    auto v = Parse(text);
    EXPECT_FALSE(v) << text;
    if (!v) {
      EXPECT_FALSE(v.error().message.empty());
      EXPECT_EQ(ToValidUtf8(v.error().message), v.error().message) << text;
    }
    EXPECT_FALSE(Parse<Ordered>(text)) << text;
  }
}

TEST(JsonParse, UnpairedSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"(["\ud800"])", "[\"\xEF\xBF\xBD\"]"},
      {R"(["a\udc00b"])",
       "[\"a\xEF\xBF\xBD"
       "b\"]"},
      {R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},  // a pair stays one character
      {R"(["\ud83d\u0041"])",
       "[\"\xEF\xBF\xBD"
       "A\"]"},
      {R"(["\\ud800"])", "[\"\\\\ud800\"]"},  // an escaped backslash, then text
      {R"({"\uDBFF":1})", "{\"\xEF\xBF\xBD\":1}"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message;
    EXPECT_EQ(Write(*v), c.want) << c.in;
  }
}

// The newline inside "last read" is shown as <U+000A>, and the position counts lines from 1.
TEST(JsonParse, MessageIsTheReadersTextWithoutItsTag) {
  auto v = Parse("[\n x]");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message,
            "parse error at line 2, column 2: syntax error while parsing value - invalid "
            "literal; last read: '[<U+000A> x'");

  auto empty = Parse("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message,
            "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
            "of input; expected '[', '{', or a literal");

  // A long token is cut to its tail, so a huge bad string gives a short message.
  auto big = Parse("\"" + std::string(100000, 'a') + "\xff\"");
  ASSERT_FALSE(big);
  EXPECT_LT(big.error().message.size(), 300u);
  EXPECT_NE(big.error().message.find("ill-formed UTF-8 byte"), std::string::npos)
      << big.error().message;
}

// Depth counts the containers that are open at the same time. With "mixed", 500 pairs of array and
// object plus [1] make 1001. In "backslash before closing quote" the "\\\\" is one escaped
// backslash, so the quote that follows closes the string and the 1000 brackets sit inside the
// outer array, which makes 1001 levels. Sibling containers count only as deep as the deepest one:
// 1 + 999 = 1000.
TEST(JsonParse, NestingLimitIsOneThousandLevels) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string deepObj1000 = Repeat("{\"a\":", 999) + "{}" + Repeat("}", 999);
  const std::string deepObj1001 = Repeat("{\"a\":", 1000) + "{}" + Repeat("}", 1000);
  const std::vector<Case> cases = {
      {"arrays 1000", Repeat("[", 1000) + Repeat("]", 1000), true},
      {"arrays 1001", Repeat("[", 1001) + Repeat("]", 1001), false},
      {"objects 1000", deepObj1000, true},
      {"objects 1001", deepObj1001, false},
      {"mixed 1001", Repeat("[{\"k\":", 500) + "[1]" + Repeat("}]", 500), false},
      {"brackets in strings", "[\"" + Repeat("[{", 2000) + "\"]", true},
      {"escaped quote in string", "[\"\\\"" + Repeat("[", 2000) + "\"]", true},
      {"backslash before closing quote", "[\"\\\\\"," + Repeat("[", 1000) + Repeat("]", 1000) + "]",
       false},
      {"siblings do not add up", "[" + Repeat(Repeat("[", 999) + Repeat("]", 999) + ",", 3) + "1]",
       true},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.name << ": " << (v ? "" : v.error().message);
    EXPECT_EQ(Parse<Ordered>(c.text).has_value(), c.ok) << c.name;
    if (!c.ok && !v) {
      EXPECT_EQ(v.error().message, "JSON nesting exceeds the limit of 1000 levels") << c.name;
    }
  }
  // A text is over the limit only when its depth is above it: "[[]]" has depth 2, which is not
  // above 2.
  EXPECT_FALSE(NestingExceeds("[[]]", 2));
  EXPECT_TRUE(NestingExceeds("[[[]]]", 2));
  // The escaped quote inside the string does not end it, so its brackets are not counted.
  EXPECT_FALSE(NestingExceeds("[\"[[[\\\"[[\"]", 1));
  EXPECT_FALSE(NestingExceeds(R"(["\\\"[[[", 1])", 2));  // \\ then an escaped quote
}

TEST(JsonParse, DeepValueWritesAndParsesBack) {
  const std::string text = Repeat("[", 1000) + Repeat("]", 1000);
  auto v = Parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(Write(*v), text);
  // The indented output of 1000 levels must parse too and give the same value.
  auto again = Parse(Write(*v, 2));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *v);
}

// Each string is used as a member name and as a value. Invalid bytes come back as U+FFFD, so the
// lookups use the ToValidUtf8 form of the string.
TEST(JsonParse, WriterOutputRoundTripsStrings) {
  for (const auto& c : StringCases()) {
    Ordered rec;
    rec[c.in] = c.in;  // as a member name and as a value
    rec["list"] = Ordered::array({c.in});
    for (int indent : {0, 2}) {
      auto back = Parse<Ordered>(Write(rec, indent));
      ASSERT_TRUE(back) << c.name << ": " << back.error().message;
      const std::string fixed = ToValidUtf8(c.in);
      ASSERT_TRUE(back->contains(fixed)) << c.name;
      EXPECT_EQ((*back)[fixed], fixed) << c.name;
      EXPECT_EQ((*back)["list"][0], fixed) << c.name;
    }
  }
}

// Conversion happens in place and leaves strings alone. The uint64 maximum becomes the double
// 2^64, whose shortest text is 18446744073709552000.
TEST(JsonNumbersToDouble, EveryNumberBecomesADouble) {
  auto v = Parse(R"({"a":[1,-2,18446744073709551615,{"b":9007199254740993}],"c":"7","d":1.5})");
  ASSERT_TRUE(v);
  NumbersToDouble(*v);
  EXPECT_TRUE((*v)["a"][0].is_number_float());
  EXPECT_TRUE((*v)["a"][3]["b"].is_number_float());
  EXPECT_TRUE((*v)["c"].is_string());
  EXPECT_EQ(Write(*v),
            R"({"a":[1,-2,18446744073709552000,{"b":9007199254740992}],"c":"7","d":1.5})");
}

// A leading minus gives -0 even for "-0e-0", while the minus of an exponent alone does not. "-01"
// makes the whole text fail. 1e23 reaches the exponent form because it is not below 1e21.
TEST(JsonParseDoubles, PayloadNumbersInNumberText) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"[-0, 0, -0.0, 1.50, 20, 1e21, 1E-7, 123e-20]", "[-0,0,-0,1.5,20,1e+21,1e-7,1.23e-18]"},
      {R"({"a":-0,"b":"-0","c":[-0]})", R"({"a":-0,"b":"-0","c":[-0]})"},
      {"-0", "-0"},
      {"[1e-0, 2.5E-0, -0e-0, 1E-01]", "[1,2.5,-0,0.1]"},  // an exponent's sign is not a -0
      {" -0 ", "-0"},
      {R"(["\"-0",-0e1,-0.5,-01])", ""},  // "-01" is not JSON
      {"9007199254740993", "9007199254740992"},
      {"100000000000000000000000", "1e+23"},
  };
  for (const auto& c : cases) {
    auto v = ParseDoubles(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(v) << c.in;
      continue;
    }
    ASSERT_TRUE(v) << c.in << ": " << v.error().message;
    EXPECT_EQ(Write(*v), c.want) << c.in;
  }
  // The 1000-level nesting limit applies here as well.
  EXPECT_FALSE(ParseDoubles(Repeat("[", 1001) + Repeat("]", 1001)));
}

}  // namespace
}  // namespace korvi::json

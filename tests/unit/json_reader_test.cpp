// The fast reader against the full reader: over a table of edge cases the
// fast one either gives exactly the full reader's value or leaves the text to
// it; the message reader's texts, the lone surrogate policy, raw ids and the
// bounded excerpts of error messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"

namespace korvi::json {
namespace {

struct Case {
  const char* name;
  std::string text;
  bool fast;  // the fast reader takes it
};

std::vector<Case> Cases() {
  return {
      {"object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
      {"white space", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n ", true},
      {"empty containers", R"({"a":{},"b":[],"c":""})", true},
      {"escapes", R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u4e2d\ud83d\ude00","\u0000"])", true},
      {"escaped key", R"({"\u0070ath":"x"})", true},
      {"last duplicate wins", R"({"a":1,"a":2})", true},
      {"case-sensitive names", R"({"a":1,"A":2})", true},
      {"integers", "[0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615]",
       true},
      {"doubles", "[1.5,-0.0,1e21,1E-7,2.5e+3,0.1,123456789012345678901234]", false},
      {"fraction and exponent", "[1.5,-0.0,1e21,1E-7,2.5e+3,0.1]", true},
      {"utf-8", "[\"中文 😀 é\"]", true},
      {"scalar", "42", true},
      {"string scalar", "\"x\"", true},
      {"beyond 64 bits", "18446744073709551616", false},
      {"below int64", "-9223372036854775809", false},
      {"overflowing double", "1e999", false},
      {"invalid utf-8", "[\"a\xff\"]", false},
      {"lone high surrogate", R"(["\ud800"])", true},
      {"lone low surrogate", R"(["a\udc00b"])", true},
      {"high then no low", R"(["\ud800\u0041"])", true},
      {"truncated", R"({"a":)", false},
      {"trailing comma", "[1,]", false},
      {"trailing data", "[1] x", false},
      {"leading zero", "01", false},
      {"bare minus", "-", false},
      {"dot without digits", "1.", false},
      {"control in string", "[\"a\x01\"]", false},
      {"bad escape", R"(["\q"])", false},
      {"short unicode escape", R"(["\u12"])", false},
      {"byte-order mark", "\xEF\xBB\xBF[]", false},
      {"empty", "", false},
      {"blank", "   ", false},
      {"single quotes", "['a']", false},
      {"nested 1000", std::string(1000, '[') + std::string(1000, ']'), true},
      {"nested 1001", std::string(1001, '[') + std::string(1001, ']'), false},
      {"literal typo", "tru", false},
      {"missing colon", R"({"a" 1})", false},
      {"unquoted key", "{a:1}", false},
  };
}

TEST(JsonFastReader, AgreesWithTheFullReaderOrLeavesTheTextToIt) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto fast = ReadFast(c.text);
    EXPECT_EQ(fast.has_value(), c.fast);
    auto full = Parse(c.text);
    if (fast) {
      ASSERT_TRUE(full.has_value());
      EXPECT_EQ(*fast, *full);
      EXPECT_EQ(Write(*fast), Write(*full));
      auto ordered = ReadFast<Ordered>(c.text);
      ASSERT_TRUE(ordered.has_value());
      EXPECT_EQ(Write(*ordered), Write(*Parse<Ordered>(c.text)));
      // Integer kinds as the full reader gives them.
      if (fast->is_array()) {
        for (std::size_t i = 0; i < fast->size(); ++i) {
          EXPECT_EQ((*fast)[i].type(), (*full)[i].type()) << i;
        }
      }
    }
  }
}

// An object read member by member gives each member in order, once, and
// fails where the full reader would, or where the caller stops.
TEST(JsonMembers, GivesEachMemberInOrderOrFails) {
  struct {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::string> keys;
  } cases[] = {
      {"members", R"({"a":"x","b":[1,{"c":null}],"a":2})", true, {"a", "b", "a"}},
      {"empty", " { } ", true, {}},
      {"escaped name", R"({"\u0061":1})", true, {"a"}},
      {"not an object", "[1]", false, {}},
      {"bad value", R"({"a":tru})", false, {"a"}},
      {"trailing data", R"({"a":1} x)", false, {"a"}},
      {"invalid utf-8", "{\"a\":\"\xff\"}", false, {}},
      {"too deep", R"({"a":[[[1]]]})", false, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    const bool ok = ReadMembers(c.text, 3, [&](std::string_view key, MemberValue& v) {
      keys.emplace_back(key);
      if (v.IsString()) {
        std::string s;
        return v.String(s);
      }
      Value value;
      return v.Read(value);
    });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(keys, c.keys);
  }
  // The caller stops at the second member.
  int seen = 0;
  EXPECT_FALSE(ReadMembers(R"({"a":1,"b":2,"c":3})", 8, [&](std::string_view, MemberValue& v) {
    Value value;
    return v.Read(value) && ++seen < 2;
  }));
  EXPECT_EQ(seen, 2);
  // A string is read as a string, and a string reader refuses anything else.
  std::string got;
  EXPECT_TRUE(ReadMembers(R"({"a":"x\"y"})", 8,
                          [&](std::string_view, MemberValue& v) { return v.String(got); }));
  EXPECT_EQ(got, "x\"y");
  EXPECT_FALSE(ReadMembers(R"({"a":1})", 8,
                           [&](std::string_view, MemberValue& v) { return v.String(got); }));
}

TEST(JsonFastReader, LoneSurrogateEscapesReadAsReplacementCharacter) {
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("a\udc00b")",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ude00")", "😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadFast(c.text)->get<std::string>(), c.want) << c.text;
    EXPECT_EQ(Parse(c.text)->get<std::string>(), c.want) << c.text;
    EXPECT_EQ((*ParseMessage(c.text)).get<std::string>(), c.want) << c.text;
  }
}

TEST(JsonMessageReader, ErrorTextsOfTheFullReader) {
  struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"this is not json",
       "parse error: parse error at line 1, column 2: syntax error while parsing value - invalid "
       "literal; last read: 'th'"},
      {std::string(20000, '[') + std::string(20000, ']'), "parse error: nesting is too deep"},
      {"{\"a\":1e999}", "parse error: number overflow parsing '1e999'"},
      {"{\"a\":1" + std::string(5000, '0') + "e999}",
       "parse error: number overflow parsing '1" + std::string(255, '0') + "\xE2\x80\xA6'"},
      // A NUL byte is no end of the line: what follows it is not left unread.
      {std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\0garbage", 48),
       "parse error: parse error at line 1, column 41: syntax error while parsing value - "
       "unexpected NUL byte outside a string"},
  };
  for (const auto& c : cases) {
    auto r = ParseMessage(c.line);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
  // Invalid UTF-8 reads as U+FFFD; deep nesting below the line limit reads.
  EXPECT_EQ((*ParseMessage("[\"a\xff\"]"))[0], "a\xEF\xBF\xBD");
  EXPECT_TRUE(ParseMessage(std::string(5000, '[') + std::string(5000, ']')).has_value());
}

TEST(JsonMessageReader, LongInputIsQuotedAsAnExcerpt) {
  // A 1 MiB string ending in a control byte: the reader's token is cut.
  std::string line = "{\"a\":\"" + std::string(1 << 20, 'x') + "\x01\"}";
  auto r = ParseMessage(line);
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(r.error().message.size(), 1024u);
  EXPECT_NE(r.error().message.find("xxx\xE2\x80\xA6'"), std::string::npos) << r.error().message;
  auto p = Parse(line);
  ASSERT_FALSE(p.has_value());
  EXPECT_LT(p.error().message.size(), 1024u);
}

TEST(JsonExcerpt, FullUpTo4096BytesThenFirst256OnACharacterBoundary) {
  EXPECT_EQ(Excerpt(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(Excerpt(std::string(4097, 'a')), std::string(256, 'a') + "\xE2\x80\xA6");
  // 255 bytes of "a" then a three-byte character across the cut.
  const std::string s = std::string(255, 'a') + std::string(2000, '\0').replace(0, 3, "中");
  EXPECT_EQ(Excerpt(s + std::string(4096, 'b')), std::string(255, 'a') + "\xE2\x80\xA6");
}

TEST(JsonRawNumber, TheLastOuterMemberAsWritten) {
  EXPECT_EQ(RawNumberMember(R"({"id":18446744073709551616})", "id"), "18446744073709551616");
  EXPECT_EQ(RawNumberMember(R"({"id":1,"id":1.50})", "id"), "1.50");
  EXPECT_EQ(RawNumberMember(R"({"x":{"id":2.5}})", "id"), std::nullopt);
  EXPECT_EQ(RawNumberMember(R"({"id":"s"})", "id"), std::nullopt);
}

TEST(JsonReader, NulByteOutsideAStringIsRefusedWhereItStands) {
  struct {
    std::string text;
    std::string message;
  } cases[] = {
      {std::string("1\0x", 3),
       "parse error at line 1, column 2: syntax error while parsing value - unexpected NUL byte "
       "outside a string"},
      {std::string("{\"a\":1}\n\0", 9),
       "parse error at line 2, column 1: syntax error while parsing value - unexpected NUL byte "
       "outside a string"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  // Inside a string it is the reader's own control-character error.
  auto inString = Parse(std::string("\"a\0b\"", 5));
  ASSERT_FALSE(inString.has_value());
  EXPECT_NE(inString.error().message.find("control character U+0000"), std::string::npos);
}

}  // namespace
}  // namespace korvi::json

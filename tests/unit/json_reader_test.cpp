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
      auto ordered = ReadFastOrdered(c.text);
      ASSERT_TRUE(ordered.has_value());
      EXPECT_EQ(Write(*ordered), Write(*ParseOrdered(c.text)));
      // Integer kinds as the full reader gives them.
      if (fast->is_array()) {
        for (std::size_t i = 0; i < fast->size(); ++i) {
          EXPECT_EQ((*fast)[i].type(), (*full)[i].type()) << i;
        }
      }
    }
  }
}

// The envelope read straight from the line matches the members of the
// object that the message reader builds, or leaves the line to it.
TEST(JsonEnvelope, MatchesTheMembersOfTheFullObjectOrLeavesTheLineToIt) {
  struct {
    const char* name;
    std::string line;
    bool fast;
  } cases[] = {
      {"request",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x","arguments":{"a":[1,{"b":null}]}}})",
       true},
      {"string id, escaped", R"({"id":"a\"\u00e9<","jsonrpc":"2.0","method":"ping"})", true},
      {"id beyond int64 below 2^64", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m"})",
       true},
      {"negative id", R"({"jsonrpc":"2.0","id":-12,"method":"m"})", true},
      {"id beyond 64 bits", R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"m"})", false},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", false},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"m"})", true},
      {"object id", R"({"jsonrpc":"2.0","id":{"a":1},"method":"m"})", true},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true},
      {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"m"})", true},
      {"numeric version", R"({"jsonrpc":2.0,"id":1,"method":"m"})", true},
      {"no version", R"({"id":1,"method":"m"})", true},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":["m"]})", true},
      {"reply", R"({"jsonrpc":"2.0","id":1,"result":{}})", true},
      {"error reply", R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", true},
      {"duplicates: the last wins",
       R"({"jsonrpc":"2.0","id":1,"id":"b","method":"a","method":"b","params":1,"params":{"x":2}})",
       true},
      {"a later member of another kind wins", R"({"jsonrpc":"2.0","id":1,"method":"a","method":3})",
       true},
      {"escaped names",
       R"({"\u006aSONRPC":"x","\u006asonrpc":"2.0","i\u0064":3,"metho\u0064":"m"})", true},
      {"unknown members dropped", R"({"x":[1,2,{"y":"z"}],"jsonrpc":"2.0","id":1,"method":"m"})",
       true},
      {"white space", " {\t\"jsonrpc\" : \"2.0\" , \"id\" : 1 , \"method\" : \"m\" } ", true},
      {"empty object", "{}", true},
      {"array", R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", false},
      {"scalar", "1", false},
      {"invalid utf-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\xff\"}", false},
      {"truncated", R"({"jsonrpc":"2.0","id":1,"method":)", false},
      {"trailing data", R"({"jsonrpc":"2.0","id":1,"method":"m"} x)", false},
      {"bad member value", R"({"jsonrpc":"2.0","id":1,"x":tru})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = ReadEnvelope(c.line);
    EXPECT_EQ(e.has_value(), c.fast);
    if (!e) continue;
    auto full = ParseMessage(c.line);
    ASSERT_TRUE(full.has_value());
    ASSERT_TRUE(full->is_object());
    const Value& v = *full;
    EXPECT_EQ(e->hasId, v.contains("id"));
    if (v.contains("id")) {
      const Value& id = v["id"];
      EXPECT_EQ(e->id, id.is_string() || id.is_number_integer() ? Write(id) : "");
    }
    EXPECT_EQ(e->hasJsonrpc, v.contains("jsonrpc"));
    EXPECT_EQ(e->jsonrpcValid, v.contains("jsonrpc") && v["jsonrpc"] == "2.0");
    EXPECT_EQ(e->hasMethod, v.contains("method"));
    EXPECT_EQ(e->methodIsString, v.contains("method") && v["method"].is_string());
    if (e->methodIsString) {
      EXPECT_EQ(e->method, v["method"].get<std::string>());
    }
    EXPECT_EQ(e->hasParams, v.contains("params"));
    if (e->hasParams) {
      EXPECT_EQ(e->params, v["params"]);
    }
    EXPECT_EQ(e->hasResult, v.contains("result") || v.contains("error"));
  }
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

// Reading object members: the order of the text with repeats, the reader's
// messages, names without case, kind names, exact integers and the first
// value of a text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "json/members.h"

namespace korvi::json {
namespace {

// Renders a result as one "name=value;" entry per member, so each test compares a whole listing as
// one string. An error becomes "ERR " plus its message. For "f":1.50 the value writes as 1.5 and
// is a double that keeps its literal, which gives "f=1.5~(1.50);".
template <class J>
std::string Listed(const Result<std::vector<Member<J>>>& r) {
  if (!r) return "ERR " + r.error().message;
  std::string out;
  for (const Member<J>& m : r.value()) {
    // A double is marked "~"; the literal follows in brackets.
    out += m.name + "=" + Write(m.value) + (m.value.is_number_float() ? "~" : "") +
           (m.literal.empty() ? "" : "(" + m.literal + ")") + ";";
  }
  return out;
}

// Each case runs through both Value and Ordered and must list the same, so member order and
// repeats come from the text and not from either object type. A literal appears only where writing
// the value would not give back the text: "u" writes as it was read and has no literal, while
// "z":-0 is the integer 0 with the literal "-0". A top-level null lists nothing and is not an
// error.
TEST(JsonObjectMembers, KeepTheOrderOfTheTextWithRepeats) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"b":1,"a":2,"b":3})", "b=1;a=2;b=3;"},
      {R"({"id":"1","ID":"7","id":"2"})", R"(id="1";ID="7";id="2";)"},
      {R"( {"x":{"k":[1,{"z":null}]},"y":true} )", R"(x={"k":[1,{"z":null}]};y=true;)"},
      {R"({"f":1.50,"e":1E2,"z":-0,"n":-0.0,"u":18446744073709551615})",
       "f=1.5~(1.50);e=100~(1E2);z=0(-0);n=-0~(-0.0);u=18446744073709551615;"},
      {R"({"deep":[-0,{"a":-0},0,-1]})", R"(deep=[-0,{"a":-0},0,-1];)"},
      {"null", ""},
      {"{}", ""},
      {R"({"s":"\ud800x"})", "s=\"\xEF\xBF\xBDx\";"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Listed(ObjectMembers<Value>(c.text, "a thing")), c.want) << c.text;
    EXPECT_EQ(Listed(ObjectMembers<Ordered>(c.text, "a thing")), c.want) << c.text;
  }
  // Inside a member, "-0" is the double -0.0; other integers stay integers.
  auto deep = ObjectMembers<Value>(R"({"deep":[-0,{"a":-0},0,-1,1e-0]})", "a thing");
  ASSERT_TRUE(deep);
  // The text has a single member, so index 0 is its array.
  const Value& d = deep->at(0).value;
  EXPECT_TRUE(d[0].is_number_float() && std::signbit(d[0].get<double>()));
  EXPECT_TRUE(d[1]["a"].is_number_float() && std::signbit(d[1]["a"].get<double>()));
  EXPECT_TRUE(d[2].is_number_integer());
  EXPECT_EQ(d[3], -1);
  // 1e-0 is a double, and the minus sign of its exponent does not make it a negative zero.
  EXPECT_EQ(Write(d[4]), "1");
}

// A text that parses but is not an object fails with "cannot read <kind> as" followed by the
// caller's words. Every other case must fail with exactly Parse's message, so the reader itself
// refuses empty, truncated, trailing-data, byte-order-mark and too-deep texts.
TEST(JsonObjectMembers, FailWithTheReadersMessageOrTheKind) {
  // The object counts as one level and each bracket as one more, so 1000 brackets make 1001
  // levels.
  const std::string deep = "{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"[1]", "ERR cannot read array as a thing"},
      {"5", "ERR cannot read number as a thing"},
      {R"("x")", "ERR cannot read string as a thing"},
      {"", ""},
      {"{", ""},
      {R"({"a":1} x)", ""},
      {"\xEF\xBB\xBF{}", ""},
      {deep, ""},
  };
  for (const auto& c : cases) {
    const auto got = ObjectMembers<Value>(c.text, "a thing");
    const auto parsed = Parse(c.text);
    ASSERT_FALSE(got) << c.text;
    // Without a text of its own, the case fails exactly as Parse does.
    EXPECT_EQ("ERR " + got.error().message,
              c.want.empty() ? "ERR " + parsed.error().message : c.want)
        << c.text;
  }
  // One level less is accepted.
  const std::string fits = "{\"a\":" + std::string(999, '[') + std::string(999, ']') + "}";
  EXPECT_TRUE(ObjectMembers<Value>(fits, "a thing"));
}

// Letters compare without ASCII case, and the Kelvin sign U+212A counts as k and the long s U+017F
// as s. Other letters such as é must match exactly. A trailing space, a prefix and an empty name
// do not match.
TEST(JsonNameMatches, FoldsAsciiLettersTheLongSAndTheKelvinSign) {
  EXPECT_TRUE(NameMatches("TOKEN", "token"));
  EXPECT_TRUE(NameMatches("tokenType", "TokenTYPE"));
  EXPECT_TRUE(NameMatches("to\u212Aen", "token"));
  EXPECT_TRUE(NameMatches("u\u017Fername", "username"));
  EXPECT_FALSE(NameMatches("expirésAt", "expiresAt"));
  EXPECT_FALSE(NameMatches("token ", "token"));
  EXPECT_FALSE(NameMatches("toke", "token"));
  EXPECT_FALSE(NameMatches("", "id"));
}

// Members are visited in text order, and each member whose name matches a field in any case calls
// that field's handler. So "ID" and then "Id" both reach the id handler, and "other" reaches none.
// The value 5 at "NAME" stops the walk, and the returned message uses the member's own spelling.
TEST(JsonReadFields, CallsTheFirstMatchingFieldInTextOrderAndStopsAtAFailure) {
  auto members =
      ObjectMembers<Ordered>(R"({"ID":"7","name":"n","Id":"8","other":1,"NAME":5})", "a tag");
  ASSERT_TRUE(members);
  std::vector<std::string> seen;
  auto ok = ReadFields<Ordered>(*members, {{"id",
                                            [&](Member<Ordered>& m) -> Result<void> {
                                              seen.push_back("id:" + m.value.get<std::string>());
                                              return {};
                                            }},
                                           {"name", [&](Member<Ordered>& m) -> Result<void> {
                                              if (!m.value.is_string())
                                                return Fail("bad " + m.name);
                                              seen.push_back("name:" + m.value.get<std::string>());
                                              return {};
                                            }}});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "bad NAME");
  EXPECT_EQ(seen, (std::vector<std::string>{"id:7", "name:n", "id:8"}));
}

// Int64Of gives a number only for an integer inside the int64 range. 9223372036854775808 is one
// past the maximum and gives none, and 1.0 and 1e2 give none even though their values are whole.
TEST(JsonKinds, NamesAndExactIntegers) {
  const struct {
    std::string text;
    std::string kind;
    std::string int64;  // "-" when there is none
  } cases[] = {
      {"null", "null", "-"},
      {"true", "boolean", "-"},
      {R"("1")", "string", "-"},
      {"[]", "array", "-"},
      {"{}", "object", "-"},
      {"0", "number", "0"},
      {"-9223372036854775808", "number", "-9223372036854775808"},
      {"9223372036854775807", "number", "9223372036854775807"},
      {"9223372036854775808", "number", "-"},
      {"1.0", "number", "-"},
      {"1e2", "number", "-"},
  };
  for (const auto& c : cases) {
    const Value v = Value::parse(c.text);
    const Ordered o = Ordered::parse(c.text);
    EXPECT_EQ(KindName(v), c.kind) << c.text;
    EXPECT_EQ(KindName(o), c.kind) << c.text;
    const auto n = Int64Of(v);
    EXPECT_EQ(n ? std::to_string(*n) : "-", c.int64) << c.text;
    EXPECT_EQ(Int64Of(o), n) << c.text;
  }
}

// After leading white space the result ends where the first value ends. Braces and escaped quotes
// inside a string do not end it, and "0123" stops after "0". Text that forms no complete value,
// such as "trux" or an unclosed object, comes back to its end.
TEST(JsonFirstValueText, EndsAtTheEndOfTheFirstValue) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {" {\"a\":\"}\"} x", "{\"a\":\"}\"}"},
      {"\n [1,[2]],3", "[1,[2]]"},
      {"\"a\\\"b\" c", "\"a\\\"b\""},
      {"0123", "0"},
      {"-1.5e+3x", "-1.5e+3"},
      {"truex", "true"},
      {"trux", "trux"},
      {"true x", "true"},
      {"nul", "nul"},
      {"{\"a\":1", "{\"a\":1"},
      {"  ", ""},
      {"@", "@"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstValueText(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace korvi::json

namespace korvi::json {
namespace {

// Converting to Ordered keeps integer kinds and takes the members in Value's byte order, so "a"
// comes first. Converting to Value with true makes every number a double: 9007199254740993 becomes
// 9007199254740992 and -0.0 keeps its sign.
TEST(JsonConverted, KeepsValuesAndOrdersMembersAsTheTargetDoes) {
  const Value generic =
      Value::parse(R"({"z":[1,-2,18446744073709551615,1.5,"s",true,null],"a":{}})");
  const Ordered record = Converted<Ordered>(generic);
  EXPECT_EQ(Write(record), R"({"a":{},"z":[1,-2,18446744073709551615,1.5,"s",true,null]})");
  EXPECT_TRUE(record["z"][0].is_number_integer());

  Ordered text = Ordered::parse(
      R"({"z":"a text longer than a short string","a":[7,{"y":-0.0,"x":9007199254740993}]})");
  const Value doubles = Converted<Value>(std::move(text), true);
  EXPECT_EQ(Write(doubles),
            R"({"a":[7,{"x":9007199254740992,"y":-0}],"z":"a text longer than a short string"})");
  EXPECT_TRUE(doubles["a"][0].is_number_float());
  EXPECT_EQ(text["z"], "");  // given up, not copied
}

}  // namespace
}  // namespace korvi::json

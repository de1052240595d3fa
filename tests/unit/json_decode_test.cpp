// Reading values into members through a Reader: what each set of words
// makes of a value that does not fit, with the place of the value, and that
// values that fit are taken (null leaving the member as it was).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/decode.h"

namespace korvi::json {
namespace {

using Place = Words<Value>::ElementPlace;

// Folds a Result and the value read into one string, so a table row can check both at once: the
// value on success, "ERR " and the message on failure.
std::string Outcome(const Result<void>& r, const std::string& value) {
  return r ? value : "ERR " + r.error().message;
}

// An empty Path gives no text. CannotRead appends "for <place>" only when the path has text.
// AnyElement speaks of "an element of scopes", without the word "member".
TEST(JsonPath, NamesThePlaceOnlyWhenAsked) {
  const Path whole;
  const Path member = whole.Member("scopes");
  const Path element = member.Element(3);
  const Path any = member.AnyElement();
  EXPECT_EQ(whole.Text(), "");
  EXPECT_EQ(member.Text(), "member scopes");
  EXPECT_EQ(element.Text(), "element 3 of member scopes");
  EXPECT_EQ(any.Text(), "an element of scopes");
  EXPECT_EQ(element.Member("id").Text(), "member id of element 3 of member scopes");
  EXPECT_EQ(CannotRead("array", "a tag", whole).error().message, "cannot read array as a tag");
  EXPECT_EQ(CannotRead("null", "text", element).error().message,
            "cannot read null as text for element 3 of member scopes");
}

// The Readers differ only in their words. plain prints the number in its message. kind names only
// the kind, with its own word for an integer. literal prints the given literal text when there is
// one, otherwise the parsed value, so 1e20 shows as 1e+20. wholeDoubles accepts 2.0 as 2 but
// reports values beyond the int64 range as out of range.
TEST(JsonReader, IntegersByEachSetOfWords) {
  const Reader<Value> plain;
  const Reader<Value> kind(
      Words<Value>{.integer = "a 64-bit integer", .number = NumberWords::kKind});
  const Reader<Value> literal(Words<Value>{.number = NumberWords::kLiteral});
  const Reader<Value> whole(Words<Value>{.wholeDoubles = true});
  const struct {
    const Reader<Value>* reader;
    std::string text;
    std::string literal;
    std::string want;  // the integer, or "ERR " and the message
  } cases[] = {
      {&plain, "-9223372036854775808", "", "-9223372036854775808"},
      {&plain, "null", "", "7"},
      {&plain, "2.0", "", "ERR cannot read number 2 as an integer for member n"},
      {&plain, "18446744073709551615", "",
       "ERR cannot read number 18446744073709551615 as an integer for member n"},
      {&plain, R"("5")", "", "ERR cannot read string as an integer for member n"},
      {&kind, "1.5", "", "ERR cannot read number as a 64-bit integer for member n"},
      {&kind, "[]", "", "ERR cannot read array as a 64-bit integer for member n"},
      {&literal, "2.50", "2.50", "ERR cannot read number 2.50 as an integer for member n"},
      {&literal, "100000000000000000000", "",
       "ERR cannot read number 1e+20 as an integer for member n"},
      {&whole, "2.0", "", "2"},
      {&whole, "1.5", "", "ERR cannot read number 1.5 as an integer for member n"},
      {&whole, "1e19", "",
       "ERR number 10000000000000000000 is out of range for the 64-bit integer member n"},
      {&whole, "9223372036854775808", "",
       "ERR number 9223372036854775808 is out of range for the 64-bit integer member n"},
  };
  for (const auto& c : cases) {
    const Value v = Value::parse(c.text);
    // Starts at 7, so a null that leaves the member untouched shows as 7.
    std::int64_t n = 7;
    const auto r = c.reader->Int64(v, n, Path().Member("n"), c.literal);
    EXPECT_EQ(Outcome(r, std::to_string(n)), c.want) << c.text;
  }
}

// The element place decides how a bad element is named. kList names only the member. kIndexed adds
// the element number, and kAny says "an element of". A null element keeps what was at that index
// ("old"), while a null list keeps the whole list.
TEST(JsonReader, StringsAndListsNameTheirElements) {
  const struct {
    Place place;
    std::string text;
    std::string want;  // the list joined by "|", or "ERR " and the message
  } cases[] = {
      {Place::kList, R"(["a",null,"c"])", "a|old|c"},
      {Place::kList, "null", "old|old"},
      {Place::kList, R"(["a",1])", "ERR cannot read number as a string for member xs"},
      {Place::kIndexed, R"(["a",true])",
       "ERR cannot read boolean as a string for element 1 of member xs"},
      {Place::kAny, R"([{}])", "ERR cannot read object as a string for an element of xs"},
      {Place::kAny, R"({"a":1})", "ERR cannot read object as a list for member xs"},
  };
  for (const auto& c : cases) {
    const Reader<Value> reader(Words<Value>{.element = c.place});
    Value v = Value::parse(c.text);
    // Two "old" entries, so both a null element and a null list show what was kept.
    std::vector<std::string> list = {"old", "old"};
    const auto r = reader.Strings(v, list, Path().Member("xs"));
    std::string joined;
    for (const auto& s : list) joined += (joined.empty() ? "" : "|") + s;
    EXPECT_EQ(Outcome(r, joined), c.want) << c.text;
  }

  // The same rules hold for Ordered values. A wrong kind is reported with the word "text", and a
  // null leaves the string as "kept".
  const Reader<Ordered> text(Words<Ordered>{.string = "text"});
  Ordered number = 5;
  std::string s = "kept";
  EXPECT_EQ(Outcome(text.String(number, s, Path().Member("name")), s),
            "ERR cannot read number as text for member name");
  Ordered null;
  EXPECT_EQ(Outcome(text.String(null, s, Path().Member("name")), s), "kept");
}

}  // namespace
}  // namespace korvi::json

// The JSON-RPC layer's message reader: the envelope read straight from the
// line agrees with the full object, and the full reader's errors are the
// ones answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "mcp/jsonrpc.h"

namespace korvi::mcp::rpc {
namespace {

// The envelope read straight from the line matches the members of the
// object that the message reader builds, or leaves the line to it.
TEST(RpcEnvelope, MatchesTheMembersOfTheFullObjectOrLeavesTheLineToIt) {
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
    // ReadEnvelope gives no value when it declines a line. Those lines go to the full reader
    // instead, and this test checks nothing else about them.
    auto e = ReadEnvelope(c.line);
    EXPECT_EQ(e.has_value(), c.fast);
    if (!e) continue;
    // Each accepted line is parsed a second time by the full reader. Every envelope field must
    // then agree with the object it builds, so the two readers can never disagree about a message.
    auto full = json::ParseMessage(c.line);
    ASSERT_TRUE(full.has_value());
    ASSERT_TRUE(full->is_object());
    const json::Value& v = *full;
    EXPECT_EQ(e->hasId, v.contains("id"));
    if (v.contains("id")) {
      const json::Value& id = v["id"];
      // The envelope's id is the text json::Write gives for a string or integer id, not the bytes
      // as sent. A null or object id still sets hasId but leaves id empty. For example, -12 gives
      // "-12", and {"a":1} gives "".
      EXPECT_EQ(e->id, id.is_string() || id.is_number_integer() ? json::Write(id) : "");
    }
    EXPECT_EQ(e->hasJsonrpc, v.contains("jsonrpc"));
    // A version is valid only when it is the string "2.0". The number 2.0 sets hasJsonrpc but not
    // jsonrpcValid, as the "numeric version" case shows.
    EXPECT_EQ(e->jsonrpcValid, v.contains("jsonrpc") && v["jsonrpc"] == "2.0");
    EXPECT_EQ(e->hasMethod, v.contains("method"));
    EXPECT_EQ(e->methodIsString, v.contains("method") && v["method"].is_string());
    // method is compared only when it is a string. In the "method not a string" case, hasMethod is
    // set but methodIsString is false.
    if (e->methodIsString) {
      EXPECT_EQ(e->method, v["method"].get<std::string>());
    }
    EXPECT_EQ(e->hasParams, v.contains("params"));
    if (e->hasParams) {
      EXPECT_EQ(e->params, v["params"]);
    }
    // A single flag covers both "result" and "error", so a reply of either kind is told apart from
    // a request by it.
    EXPECT_EQ(e->hasResult, v.contains("result") || v.contains("error"));
  }
}

// These are the lines the envelope declined. The id beyond 64 bits keeps its digits as text. The
// fractional id counts as present, but it is neither a string nor an integer, so its text is
// empty.
TEST(RpcMessage, LinesTheFastPathLeavesAreReadOrRefusedByTheFullReader) {
  auto big = ReadMessage(R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"m"})");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->id, "18446744073709551616");
  auto fraction = ReadMessage(R"({"jsonrpc":"2.0","id":1.5,"method":"m"})");
  ASSERT_TRUE(fraction.has_value());
  EXPECT_TRUE(fraction->hasId);
  EXPECT_EQ(fraction->id, "");
  struct {
    const char* line;
    int code;
    const char* message;
  } refused[] = {
      {"[1]", kInvalidRequest, "batch requests are not supported"},
      {"7", kInvalidRequest, "invalid request: not a JSON object"},
      {"{", kParseError, nullptr},
  };
  // An array and a scalar are both invalid requests, each with a fixed message. A truncated line
  // is a parse error, and only its code is checked.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.line);
    auto m = ReadMessage(c.line);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().code, c.code);
    // A null message means only the code is compared.
    if (c.message) {
      EXPECT_EQ(m.error().message, c.message);
    }
  }
}

// A batch is cut into its elements as written, each to be read as a line
// is; what is not one well-formed array is refused whole.
TEST(RpcBatch, ElementsAreCutOutAsWritten) {
  // Each element is the exact slice of its text, inner white space included ("[ ]" stays as
  // written). The white space around an element is dropped. A bracket or escaped quote inside a
  // string does not end an element.
  struct {
    const char* name;
    std::string text;
    std::vector<std::string> elements;
  } cases[] = {
      {"one",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       {R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}},
      {"white space and scalars",
       " \t[ 1 ,\n\"a]\" , null,{\"x\":\"}]\"} , [ ] ]\r\n",
       {"1", "\"a]\"", "null", "{\"x\":\"}]\"}", "[ ]"}},
      {"brackets and escapes in strings",
       R"([{"m":"[\"{"},{"id":18446744073709551616}])",
       {R"({"m":"[\"{"})", R"({"id":18446744073709551616})"}},
      {"empty", "[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsBatch(c.text));
    auto got = ReadBatch(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // The pieces are turned into std::string so they compare with the expected slices.
    EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), c.elements);
  }
  struct {
    const char* text;
    int code;
  } refused[] = {
      {"[1,", kParseError},
      {"[1] x", kParseError},
      {"[1]]", kParseError},
  };
  // An unclosed array, data after the array and an extra closing bracket are each refused whole,
  // with a parse error.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto got = ReadBatch(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code);
  }
  // In these cases, only text whose first non-space character is '[' counts as a batch. A '['
  // inside a string does not count, and empty text is not a batch.
  for (const char* text : {"{}", " 1", "\"[\"", ""}) EXPECT_FALSE(IsBatch(text)) << text;
}

}  // namespace
}  // namespace korvi::mcp::rpc

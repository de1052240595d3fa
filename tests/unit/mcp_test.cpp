// The MCP library over real pipes: lifecycle, lists, tool-call conventions,
// bad input and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mcp/server.h"
#include "platform/stdio.h"
#include "portable.h"

namespace korvi::mcp {
namespace {

using json::Ordered;
using json::Value;

// One field of each kind the record maps: required string, bool, int64, optional int64, string
// list and free value. The echo tool encodes it back, so tests see exactly how the arguments were
// read.
struct EchoInput {
  std::string path;
  bool flag = false;
  std::int64_t n = 0;
  std::optional<std::int64_t> at;
  std::vector<std::string> tags;
  AnyValue data;
};

// Built once as a function-local static and shared by the registration and the echo handler, so
// the schema and the encoding come from the same record. The order of Field calls is the order of
// properties in the schema.
const Record<EchoInput>& EchoRecord() {
  static const auto r = Record<EchoInput>()
                            .Field("path", &EchoInput::path, kRequired, "路径")
                            .Field("flag", &EchoInput::flag, kOptional, "")
                            .Field("n", &EchoInput::n, kOptional, "")
                            .Field("at", &EchoInput::at, kOptional, "")
                            .Field("tags", &EchoInput::tags, kOptional, "")
                            .Field("data", &EchoInput::data, kOptional, "any");
  return r;
}

// a_wait takes no arguments, so its schema has no properties and still forbids extra ones.
struct Empty {};

// A server on a thread, fed and read through pipes.
class Harness {
 public:
  // Tools and the prompt are registered before the serving thread starts. The in pipe carries
  // requests and the out pipe carries replies. The test keeps in[1] and out[0]; the thread owns
  // the other two ends and closes them once Serve returns.
  Harness() {
    srv_.AddTool<EchoInput>({"echo", "Echo", "echoes"}, EchoRecord(),
                            [](const CallContext&, const EchoInput& in) -> Result<ToolResult> {
                              // Returning Fail from a handler yields a tool result with isError
                              // set, not a protocol error, as the "handler error" case checks.
                              if (in.path == "fail") return Fail("出错了 <x>");
                              return JsonResult(EchoRecord().Encode(in));
                            });
    srv_.AddTool<Empty>({"a_wait", "Wait", "waits for cancellation"}, Record<Empty>(),
                        [this](const CallContext& ctx, const Empty&) -> Result<ToolResult> {
                          // waiting_ lets a test know this call is running before it cancels or
                          // closes input. The loop then polls the cancel flag every millisecond.
                          ++waiting_;
                          while (!ctx.cancel.Cancelled())
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          return Fail("cancelled");
                        });
    srv_.AddPrompt({"guide", "指南", "desc"}, [](const Value&) -> Result<PromptResult> {
      return PromptResult{"指南", {{"user", "hello"}}};
    });
    int in[2], out[2];
    EXPECT_TRUE(testing::MakePipe(in));
    EXPECT_TRUE(testing::MakePipe(out));
    toServer_ = in[1];
    fromServer_ = out[0];
    thread_ = std::thread([this, rd = in[0], wr = out[1]] {
      auto r = srv_.Serve(rd, wr);
      // ok_ is written on the serving thread, so it is only meaningful after the destructor's
      // join.
      ok_ = r.has_value();
      testing::CloseFd(rd);
      testing::CloseFd(wr);
    });
  }
  // Closing input first lets Serve see end of input and return. Joining before closing fromServer_
  // keeps the read end open while the server writes its last replies.
  ~Harness() {
    CloseInput();
    thread_.join();
    testing::CloseFd(fromServer_);
  }

  // WriteSome may write only part of the string, so the loop resumes at off. A zero-byte write
  // fails the assertion and returns, rather than spinning.
  void SendRaw(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      std::size_t n = 0;
      ASSERT_EQ(platform::WriteSome(toServer_, std::string_view(s).substr(off), n), 0);
      ASSERT_GT(n, 0u);
      off += n;
    }
  }
  void Send(const Ordered& msg) { SendRaw(json::Write(msg) + "\n"); }
  void CloseInput() {
    // The guard makes a second call, from a test and then from the destructor, a no-op.
    if (toServer_ >= 0) testing::CloseFd(toServer_);
    toServer_ = -1;
  }

  // The next line from the server, parsed.
  Value Next() {
    // One read may hold several lines or only part of one. Bytes are kept in buf_, and each call
    // hands out one line. lastLine_ keeps the raw text so tests can check escaping and member
    // order that parsing hides.
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lastLine_ = line;
        return Value::parse(line);
      }
      // A reply that never comes fails the test instead of hanging it.
      if (!platform::WaitReadable(fromServer_, 60000)) {
        ADD_FAILURE() << "no reply from the server in time";
        return Value();
      }
      char tmp[65536];
      std::size_t n = 0;
      if (platform::ReadSome(fromServer_, tmp, sizeof tmp, n) != 0 || n == 0)
        return Value();  // end of output
      buf_.append(tmp, n);
    }
  }

  // A null params leaves the member out of the message rather than sending null; the
  // missing-params test relies on this.
  Value Request(int id, const std::string& method, Ordered params = nullptr) {
    Ordered msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) msg["params"] = std::move(params);
    Send(msg);
    return Next();
  }

  void Initialize() {
    auto r = Request(0, "initialize", {{"protocolVersion", "2025-06-18"}});
    ASSERT_EQ(r["result"]["protocolVersion"], "2025-06-18");
    // The notification has no id, so no reply is read for it.
    Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  Value Call(int id, const std::string& tool, Ordered args) {
    Ordered params = {{"name", tool}};
    // A null args omits "arguments", which the server treats as an empty object.
    if (!args.is_null()) params["arguments"] = std::move(args);
    return Request(id, "tools/call", std::move(params));
  }

  // The instructions contain "<b>" so tests can see the wire escape it.
  McpServer srv_{{"plenora", "plenora 模板生成器", "0.1.0"}, "说明 <b>"};
  std::atomic<int> waiting_{0};
  std::string lastLine_;
  bool ok_ = false;

 private:
  int toServer_ = -1, fromServer_ = -1;
  std::string buf_;
  std::thread thread_;
};

// Known versions are echoed back. An unknown date or a non-string version gets 2025-11-25. Each
// case uses a fresh Harness, so initialize is always the first request of its session.
TEST(McpLifecycle, InitializeNegotiatesVersionAndShowsIdentity) {
  struct Case {
    Ordered version;
    std::string want;
  } cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"},
               {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
               {"1999-01-01", "2025-11-25"}, {42, "2025-11-25"}};
  for (const auto& c : cases) {
    Harness h;
    auto r = h.Request(1, "initialize", {{"protocolVersion", c.version}});
    EXPECT_EQ(r["id"], 1);
    EXPECT_EQ(r["result"]["protocolVersion"], c.want);
    EXPECT_EQ(r["result"]["serverInfo"],
              Value::parse(R"({"name":"plenora","title":"plenora 模板生成器","version":"0.1.0"})"));
    EXPECT_EQ(r["result"]["instructions"], "说明 <b>");
    EXPECT_EQ(r["result"]["capabilities"],
              Value::parse(
                  R"({"logging":{},"prompts":{"listChanged":true},"tools":{"listChanged":true}})"));
    // The wire escapes < > & inside strings.
    EXPECT_NE(h.lastLine_.find("说明 \\u003cb\\u003e"), std::string::npos);
  }
}

// Before initialize, ping is answered but tools/list gets -32600.
TEST(McpLifecycle, OnlyPingAnswersBeforeInitialize) {
  Harness h;
  EXPECT_EQ(h.Request(1, "ping")["result"], Value::object());
  auto r = h.Request(2, "tools/list");
  EXPECT_EQ(r["error"]["code"], -32600);
  h.Initialize();
  EXPECT_TRUE(h.Request(3, "tools/list").contains("result"));
  EXPECT_EQ(h.Request(4, "ping")["result"], Value::object());
}

// a_wait sorts before echo. Optional int64 becomes ["null","integer"] and a vector becomes
// ["null","array"]. AnyValue has no type, and an empty description is left out.
TEST(McpLists, ToolsAndPromptsSortedByNameWithSchemas) {
  Harness h;
  h.Initialize();
  auto r = h.Request(1, "tools/list");
  const auto& tools = r["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "a_wait");
  EXPECT_EQ(tools[1]["name"], "echo");
  EXPECT_EQ(tools[0]["inputSchema"],
            Value::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
  EXPECT_EQ(tools[1]["inputSchema"], Value::parse(R"({
    "type":"object",
    "properties":{
      "path":{"type":"string","description":"路径"},
      "flag":{"type":"boolean"},
      "n":{"type":"integer"},
      "at":{"type":["null","integer"]},
      "tags":{"type":["null","array"],"items":{"type":"string"}},
      "data":{"description":"any"}},
    "required":["path"],
    "additionalProperties":false})"));
  // Properties keep declaration order on the wire.
  EXPECT_LT(h.Request(2, "tools/list").dump().size(), 100000u);
  // Member order is checked on the raw line because the parsed Value may not keep it.
  EXPECT_LT(h.lastLine_.find("\"path\":{"), h.lastLine_.find("\"flag\":{"));

  // Any cursor is refused as invalid params.
  EXPECT_EQ(h.Request(3, "tools/list", {{"cursor", "abc"}})["error"]["code"], -32602);
  auto p = h.Request(4, "prompts/list");
  EXPECT_EQ(p["result"]["prompts"],
            Value::parse(R"([{"name":"guide","title":"指南","description":"desc"}])"));
  // Arguments the prompt does not use are accepted.
  auto g = h.Request(5, "prompts/get", {{"name", "guide"}, {"arguments", {{"x", "y"}}}});
  EXPECT_EQ(
      g["result"],
      Value::parse(
          R"({"description":"指南","messages":[{"role":"user","content":{"type":"text","text":"hello"}}]})"));
  auto u = h.Request(6, "prompts/get", {{"name", "nope"}});
  EXPECT_EQ(u["error"]["code"], -32602);
  EXPECT_EQ(u["error"]["message"], "unknown prompt \"nope\"");
  // A known level is accepted and "loud" is refused. A method the server lacks, resources/list,
  // gets -32601.
  EXPECT_EQ(h.Request(7, "logging/setLevel", {{"level", "debug"}})["result"], Value::object());
  EXPECT_EQ(h.Request(8, "logging/setLevel", {{"level", "loud"}})["error"]["code"], -32602);
  EXPECT_EQ(h.Request(9, "resources/list")["error"]["code"], -32601);
}

// Every argument problem comes back as a result with isError and one text item. In "ok", 5.0 reads
// as integer 5 and the reply is indented two spaces with < & > escaped. flag false, empty tags,
// absent data and, in "null list", n at 0 are left out, while at 0 stays because it was set.
TEST(McpToolCall, ConventionsForArgumentsAndResults) {
  Harness h;
  h.Initialize();
  struct Case {
    const char* name;
    Ordered args;
    bool isError;
    // A prefix match if it ends with '*', a substring match if it also begins with one.
    std::string text;  // exact text, or a prefix when it ends with '*'
  } cases[] = {
      {"ok",
       {{"path", "<a&b>"}, {"n", 5.0}, {"at", 0}},
       false,
       "{\n  \"path\": \"\\u003ca\\u0026b\\u003e\",\n  \"n\": 5,\n  \"at\": 0\n}"},
      {"missing", Ordered::object(), true,
       "validating \"arguments\": validating root: required: missing properties: [\"path\"]"},
      {"extra",
       {{"path", "x"}, {"Path", "y"}},
       true,
       "validating \"arguments\": validating root: unexpected additional properties [\"Path\"]"},
      {"type",
       {{"path", 5}},
       true,
       "validating \"arguments\": validating /properties/path: type: 5 has type \"integer\", want "
       "\"string\""},
      {"fraction", {{"path", "x"}, {"n", 1.5}}, true, "validating \"arguments\": *"},
      {"list item", {{"path", "x"}, {"tags", {"a", 1}}}, true, "validating \"arguments\": *"},
      {"not object", Ordered::array({1, 2}), true,
       "validating \"arguments\": unmarshaling arguments: *"},
      {"string args", "x", true, "validating \"arguments\": unmarshaling arguments: *"},
      {"range", {{"path", "x"}, {"n", 1e30}}, true, "*out of range*"},
      {"handler error", {{"path", "fail"}}, true, "出错了 <x>"},
      {"null list", {{"path", "x"}, {"tags", nullptr}}, false, "{\n  \"path\": \"x\"\n}"},
  };
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.Call(id++, "echo", c.args);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    const auto& res = r["result"];
    EXPECT_EQ(res.value("isError", false), c.isError);
    ASSERT_EQ(res["content"].size(), 1u);
    EXPECT_EQ(res["content"][0]["type"], "text");
    const std::string text = res["content"][0]["text"];
    // Both ends are tested first, since "*out of range*" also ends with '*' and would otherwise be
    // taken as a prefix.
    if (c.text.front() == '*' && c.text.back() == '*') {
      EXPECT_NE(text.find(c.text.substr(1, c.text.size() - 2)), std::string::npos) << text;
    } else if (c.text.back() == '*') {
      // rfind with position 0 only looks for a match starting at 0, so a result of 0 means c.text
      // minus its '*' is a prefix.
      EXPECT_EQ(text.rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
  // Missing arguments count as an empty object.
  auto missing = h.Call(50, "echo", nullptr);
  EXPECT_EQ(missing["result"]["content"][0]["text"],
            "validating \"arguments\": validating root: required: missing properties: [\"path\"]");
}

TEST(McpToolCall, UnknownToolAndMissingParamsAreProtocolErrors) {
  Harness h;
  h.Initialize();
  // The name is quoted as is: printable characters plain, controls and
  // invisible ones escaped.
  const std::pair<std::string, std::string> names[] = {
      {"nope", "unknown tool \"nope\""},
      {"a<b>&c", "unknown tool \"a<b>&c\""},
      {"工具\"\\", "unknown tool \"工具\\\"\\\\\""},
      {"t\n\x01\x7F", "unknown tool \"t\\n\\x01\\x7f\""},
      {"a\u00A0\u2028\uFEFF", "unknown tool \"a\\u00a0\\u2028\\ufeff\""},
  };
  int id = 1;
  for (const auto& [name, want] : names) {
    auto r = h.Call(id++, name, Ordered::object());
    EXPECT_EQ(r["error"]["code"], -32602);
    EXPECT_EQ(r["error"]["message"], want);
  }
  // A missing name is the empty name.
  auto r = h.Request(id++, "tools/call", {{"arguments", Ordered::object()}});
  EXPECT_EQ(r["error"]["code"], -32602);
  EXPECT_EQ(r["error"]["message"], "unknown tool \"\"");
  // Params that the method requires are invalid params when missing.
  auto m = h.Request(id, "tools/call");
  EXPECT_EQ(m["error"]["code"], -32602);
  EXPECT_EQ(m["error"]["message"], "invalid params: missing params");
}

// After each bad line a ping shows the server still answers. The id is kept when it is readable
// (jsonrpc 1.0, missing method) and null otherwise. Nesting 2000 deep parses and is an invalid
// request, while 20000 deep is a parse error.
TEST(McpBadInput, ServerAnswersAndGoesOn) {
  Harness h;
  h.Initialize();
  struct Case {
    std::string line;
    int code;
    bool nullId;
  } cases[] = {
      {"this is not json", -32700, true},
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", -32600, true},
      {"42", -32600, true},
      {"\"str\"", -32600, true},
      {"{\"jsonrpc\":\"1.0\",\"id\":7,\"method\":\"ping\"}", -32600, false},
      {"{\"jsonrpc\":\"2.0\",\"id\":{\"a\":1},\"method\":\"ping\"}", -32600, true},
      {"{\"jsonrpc\":\"2.0\",\"id\":8}", -32600, false},
      {std::string(2000, '[') + std::string(2000, ']'), -32600, true},
      {std::string(20000, '[') + std::string(20000, ']'), -32700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    h.SendRaw(c.line + "\n");
    auto r = h.Next();
    EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
    EXPECT_EQ(r["id"].is_null(), c.nullId);
    EXPECT_EQ(h.Request(99, "ping")["result"], Value::object());
  }
  // A request without id is a notification: no answer, and serving goes on.
  h.SendRaw("{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"echo\"}}\n");
  EXPECT_EQ(h.Request(100, "ping")["id"], 100);
  // Invalid UTF-8 reads as U+FFFD.
  h.SendRaw(std::string("{\"jsonrpc\":\"2.0\",\"id\":102,\"method\":\"tools/call\",\"params\":{"
                        "\"name\":\"echo\",\"arguments\":{\"path\":\"a\xff") +
            "b\"}}}\n");
  auto r = h.Next();
  // The lone \xff byte comes back as EF BF BD, the UTF-8 for U+FFFD.
  EXPECT_EQ(Value::parse(r["result"]["content"][0]["text"].get<std::string>())["path"],
            "a\xEF\xBF\xBD"
            "b");
  // Arguments nested 1,001 deep are refused with an error result.
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  h.SendRaw(
      "{\"jsonrpc\":\"2.0\",\"id\":103,\"method\":\"tools/call\",\"params\":{\"name\":"
      "\"echo\",\"arguments\":{\"path\":\"x\",\"data\":" +
      deep + "}}}\n");
  // 1001 levels are refused and 999 are echoed, so the depth limit on arguments lies between them.
  r = h.Next();
  EXPECT_TRUE(r["result"]["isError"].get<bool>());
  std::string deep999 = std::string(999, '[') + std::string(999, ']');
  h.SendRaw(
      "{\"jsonrpc\":\"2.0\",\"id\":104,\"method\":\"tools/call\",\"params\":{\"name\":"
      "\"echo\",\"arguments\":{\"path\":\"x\",\"data\":" +
      deep999 + "}}}\n");
  r = h.Next();
  EXPECT_FALSE(r["result"].value("isError", false));
}

TEST(McpBadInput, OversizedLineIsSkippedWithAnError) {
  Harness h;
  h.Initialize();
  // The feeder writes 65 chunks of 1 MiB before the newline. It runs on its own thread so the main
  // thread can wait for replies while those bytes are still going in.
  std::thread feeder([&] {
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 65; ++i) h.SendRaw(chunk);
    h.SendRaw("\n");
    h.SendRaw("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}\n");
  });
  // The oversized line is answered with -32600 and a null id, and the ping after it is still
  // served.
  auto r = h.Next();
  EXPECT_EQ(r["error"]["code"], -32600);
  EXPECT_TRUE(r["id"].is_null());
  EXPECT_EQ(h.Next()["id"], 5);
  feeder.join();
}

// String ids are matched in cancellation. The echo reply arriving while a_wait blocks shows calls
// run concurrently.
TEST(McpCancel, CancelledCallGetsNoReplyAndOthersGoOn) {
  Harness h;
  h.Initialize();
  h.Send({{"jsonrpc", "2.0"},
          {"id", "w1"},
          {"method", "tools/call"},
          {"params", {{"name", "a_wait"}}}});
  while (h.waiting_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Another call runs while the first one waits.
  EXPECT_EQ(h.Call(2, "echo", {{"path", "p"}})["id"], 2);
  h.Send({{"jsonrpc", "2.0"},
          {"method", "notifications/cancelled"},
          {"params", {{"requestId", "w1"}, {"reason", "user"}}}});
  // The next line is the ping reply, not the cancelled call's.
  EXPECT_EQ(h.Request(3, "ping")["id"], 3);
}

// Closing input cancels the call in flight, which still gets its isError reply; then Next returns
// null at end of output.
TEST(McpCancel, ClosingInputEndsServingAfterWorkInFlight) {
  Harness h;
  h.Initialize();
  h.Send(
      {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "a_wait"}}}});
  while (h.waiting_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  h.CloseInput();
  // The call in flight is cancelled and still answered, then output ends.
  auto r = h.Next();
  EXPECT_EQ(r["id"], 1);
  EXPECT_TRUE(r["result"]["isError"].get<bool>());
  EXPECT_TRUE(h.Next().is_null());
}

}  // namespace
}  // namespace korvi::mcp

// The real binary at start-up: flags, the credential check and the
// compatibility login against a scripted business server, log lines and
// exit statuses. Each run gets a fresh working directory and its own pipes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fake/fake_server.h"
#include "json/json.h"
#include "platform/stdio.h"
#include "portable.h"
#include "process.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using fake::FakeServer;
using json::Ordered;
using json::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr auto kWait = std::chrono::seconds(20);

// Reads from `fd` into `buf` until `done(buf)` or the end of output or the
// deadline; false when the deadline passed.
template <class Done>
bool ReadUntil(int fd, std::string& buf, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done(buf)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !platform::WaitReadable(fd, static_cast<int>(left.count())))
      return false;
    char tmp[65536];
    std::size_t n = 0;
    if (platform::ReadSome(fd, tmp, sizeof tmp, n) != 0 || n == 0) return true;  // end of output
    buf.append(tmp, n);
  }
  return true;
}

// One run of the binary.
class Proc {
 public:
  // The parent's environment without the credential and the password, plus
  // the test's own.
  Proc(const std::string& cwd, const std::vector<std::string>& args,
       const std::vector<std::string>& env)
      : child_(KORVI_BINARY, args, cwd, env, {"KORVI_MCP_CREDENTIAL", "KORVI_MCP_PASSWORD"}) {
    EXPECT_TRUE(child_.Started()) << "the binary did not start";
  }

  void Send(const Ordered& msg) {
    const std::string line = json::Write(msg) + "\n";
    for (std::size_t off = 0; off < line.size();) {
      std::size_t n = 0;
      ASSERT_EQ(platform::WriteSome(child_.In(), std::string_view(line).substr(off), n), 0);
      off += n;
    }
  }
  // The next line on standard output, parsed (null at its end).
  Value Next() {
    EXPECT_TRUE(ReadUntil(child_.Out(), out, [](const std::string& b) {
      return b.find('\n') != b.npos;
    })) << "no reply in time";
    const auto nl = out.find('\n');
    if (nl == std::string::npos) return Value();
    Value v = Value::parse(out.substr(0, nl));
    out.erase(0, nl + 1);
    return v;
  }
  Value Request(int id, const std::string& method, Ordered params) {
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return Next();
  }
  void Initialize() {
    auto r = Request(0, "initialize",
                     {{"protocolVersion", "2025-06-18"},
                      {"capabilities", Ordered::object()},
                      {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    ASSERT_EQ(r["result"]["serverInfo"]["name"], "plenora") << r.dump();
    Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  void CloseInput() { child_.CloseInput(); }

  // Waits for the exit (closing standard input first) and collects the rest
  // of both outputs; -1 when the process did not end in time.
  int Wait() {
    CloseInput();
    EXPECT_TRUE(ReadUntil(child_.Err(), err, [](const std::string&) { return false; }));
    EXPECT_TRUE(ReadUntil(child_.Out(), out, [](const std::string&) { return false; }));
    return child_.Wait(kWait);
  }

  // The log lines of standard error without their date and time prefix; a
  // line without a well-formed prefix is kept whole, marked "NO STAMP: ".
  std::vector<std::string> LogLines() const {
    const std::string err = Err();
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (auto nl = err.find('\n'); nl != std::string::npos; nl = err.find('\n', from)) {
      std::string line = err.substr(from, nl - from);
      from = nl + 1;
      const std::string pattern = "dddd/dd/dd dd:dd:dd ";
      bool stamped = line.size() >= pattern.size();
      for (std::size_t i = 0; stamped && i < pattern.size(); ++i) {
        const char c = line[i];
        stamped = pattern[i] == 'd' ? (c >= '0' && c <= '9') : c == pattern[i];
      }
      lines.push_back(stamped ? line.substr(pattern.size()) : "NO STAMP: " + line);
    }
    if (from < err.size()) lines.push_back("UNTERMINATED: " + err.substr(from));
    return lines;
  }

  // Standard error as read, with "\r\n" as "\n": on Windows it is a text
  // stream (log lines for people), unlike standard output.
  std::string Err() const {
    std::string text;
    for (std::size_t i = 0; i < err.size(); ++i)
      if (!(err[i] == '\r' && i + 1 < err.size() && err[i + 1] == '\n')) text.push_back(err[i]);
    return text;
  }

  std::string out, err;

 private:
  testing::Child child_;
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("korvi-start-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::unique_ptr<Proc> Run(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
    return std::make_unique<Proc>(dir_, args, env);
  }
  // A render call through the running program; returns the reply.
  static Value Render(Proc& p, int id) {
    return p.Request(id, "tools/call",
                     {{"name", "render_template"}, {"arguments", {{"source", "x"}}}});
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    return names;
  }

  std::string dir_;
};

TEST_F(Startup, CommandLineErrorsAndHelpTouchNothing) {
  auto p = Run({"-nosuch", "x"});
  EXPECT_EQ(p->Wait(), 2);
  EXPECT_THAT(p->Err(), StartsWith("flag provided but not defined: -nosuch\n"));
  EXPECT_THAT(Entries(), IsEmpty());

  p = Run({"-h"});
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_NE(p->Err().find("-credential"), std::string::npos);
  EXPECT_THAT(Entries(), IsEmpty());
  EXPECT_EQ(p->out, "");
}

// "korvi-mcp 0.1.0 (<commit>, <date>)": the commit abbreviated hex or
// "unknown", the date YYYY-MM-DD or "unknown".
bool IsVersionLine(const std::string& s) {
  const std::string head = "korvi-mcp 0.1.0 (", tail = ")\n";
  if (!s.starts_with(head) || !s.ends_with(tail)) return false;
  const std::string mid = s.substr(head.size(), s.size() - head.size() - tail.size());
  const auto comma = mid.find(", ");
  if (comma == std::string::npos) return false;
  const std::string commit = mid.substr(0, comma), date = mid.substr(comma + 2);
  const bool hex =
      commit.size() >= 4 && commit.find_first_not_of("0123456789abcdef") == commit.npos;
  bool iso = date.size() == 10;
  for (std::size_t i = 0; iso && i < date.size(); ++i)
    iso = (i == 4 || i == 7) ? date[i] == '-' : (date[i] >= '0' && date[i] <= '9');
  return (hex || commit == "unknown") && (iso || date == "unknown");
}

TEST_F(Startup, VersionPrintsTheBuildAndTouchesNothing) {
  // Whatever else is given: no configuration read, no root made, no
  // connection (the usage text lists -version: flags_test).
  for (const auto& args : {std::vector<std::string>{"-version"},
                           std::vector<std::string>{"-tpl", "site", "-credential", "c",
                                                    "--version=true", "-config=nosuch"}}) {
    SCOPED_TRACE(args.front());
    auto p = Run(args);
    EXPECT_EQ(p->Wait(), 0);
    // A line for people: "\r\n" on Windows, where standard output is text.
    std::string out = p->out;
    if (out.ends_with("\r\n")) out.erase(out.size() - 2, 1);
    EXPECT_TRUE(IsVersionLine(out)) << p->out;
    EXPECT_EQ(p->err, "");
    EXPECT_THAT(Entries(), IsEmpty());
  }
}

TEST_F(Startup, NoFlagsCreatesTheRootAndEndsWithItsInput) {
  auto p = Run({});
  p->Initialize();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_THAT(Entries(), ElementsAre("templates"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/templates"));
  EXPECT_EQ(p->err, "");  // no server: no connection, no log line
}

TEST_F(Startup, CredentialModeNeedsAServer) {
  auto p = Run({}, {"KORVI_MCP_CREDENTIAL=abc"});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_THAT(p->LogLines(), ElementsAre("凭证模式需要 -server 指定业务服务器地址"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/templates"));  // built before the check
  EXPECT_EQ(p->out, "");
}

TEST_F(Startup, FailedExchangeIsFatal) {
  FakeServer biz;
  const std::string path = "/api/mcp/v1/credential/exchange";
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {200, R"({"code":40101,"message":"凭证已吊销 <x>"})", "MCP 凭证校验失败: 凭证已吊销 <x>"},
      {200, R"({"Code":7})", "MCP 凭证校验失败: "},
      {200, "{\"code\":3,\"message\":\"bad \xff\"}", "MCP 凭证校验失败: bad \uFFFD"},
      {401, " bad token\n", "MCP 凭证校验失败: HTTP 401: bad token"},
      {500, "", "MCP 凭证校验失败: HTTP 500: "},
      {403, "\u3000凭证无效\u00A0\n", "MCP 凭证校验失败: HTTP 403: 凭证无效"},
      {200, R"({"code":"0"})",
       "MCP 凭证校验失败: 解析交换响应失败: cannot read string as an integer for member code"},
      {200, R"({"code":0,"data":{"scopes":"all"}})",
       "MCP 凭证校验失败: 解析交换响应失败: cannot read string as a list for member scopes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    biz.Reply("POST", path, c.status, c.body);
    auto p = Run({"-server", biz.URL(), "-credential", "cred"});
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_THAT(p->LogLines(), ElementsAre(c.want));
  }

  // Bodies that are not one JSON document.
  for (const std::string body :
       {"", "<html>401</html>", R"({"code":0} {"code":1})", "{\"code\":"}) {
    SCOPED_TRACE(body);
    biz.Reply("POST", path, 200, body);
    auto p = Run({"-server", biz.URL(), "-credential", "cred"});
    EXPECT_EQ(p->Wait(), 1);
    auto lines = p->LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("MCP 凭证校验失败: 解析交换响应失败: parse error at line "));
  }

  auto p = Run({"-server", "http://127.0.0.1:1/", "-credential", "cred"});
  EXPECT_EQ(p->Wait(), 1);
  auto lines = p->LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("MCP 凭证校验失败: POST http://127.0.0.1:1" + path + ": "));
}

// A fatal start-up failure with a client on standard input: the same log
// line, then a session that names the reason in the instructions and in
// every tool call, and status 1 when the client closes its end.
TEST_F(Startup, FatalFailureAnswersTheClientWithTheReason) {
  std::FILE* bad = std::fopen((dir_ + "/bad.json").c_str(), "wb");
  ASSERT_NE(bad, nullptr);
  std::fputs("{\"serverUrl\": ", bad);
  std::fclose(bad);
  struct Case {
    std::vector<std::string> args, env;
    std::string reason;  // the log line's start
    std::size_t tools;   // listed: none when start-up failed before assembly
  } cases[] = {
      {{"-tpl", "t"}, {"KORVI_MCP_CREDENTIAL=abc"}, "凭证模式需要 -server 指定业务服务器地址", 22},
      {{"-server", "http://127.0.0.1:1", "-credential", "c", "-tpl", "t2"},
       {},
       "MCP 凭证校验失败: POST http://127.0.0.1:1/api/mcp/v1/credential/exchange: ",
       22},
      {{"-config", "bad.json", "-tpl", "t3"}, {}, "加载配置失败: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto p = Run(c.args, c.env);
    auto init = p->Request(0, "initialize",
                           {{"protocolVersion", "2025-06-18"},
                            {"capabilities", Ordered::object()},
                            {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "plenora") << init.dump();
    p->Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    auto listed = p->Request(1, "tools/list", Ordered::object());
    EXPECT_EQ(listed["result"]["tools"].size(), c.tools);
    std::vector<Value> calls;
    for (const std::string name : {"write_file", "list_contents", "no_such_tool"}) {
      calls.push_back(p->Request(2, "tools/call",
                                 {{"name", name}, {"arguments", {{"path", "/a.tpl"}, {"x", 1}}}}));
    }
    EXPECT_EQ(p->Wait(), 1);
    const auto lines = p->LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith(c.reason));
    EXPECT_THAT(init["result"].value("instructions", ""),
                ::testing::HasSubstr("\n" + lines[0] + "\n"));
    for (const Value& r : calls) {
      EXPECT_EQ(r["result"]["isError"], true) << r.dump();
      EXPECT_EQ(r["result"]["content"][0]["text"], "本服务启动失败，工具不可用: " + lines[0]);
    }
    // The root (the last argument) exists when start-up failed after assembly.
    EXPECT_EQ(fs::exists(dir_ + "/" + c.args.back()), c.tools > 0);
  }
}

TEST_F(Startup, VerifiedCredentialBecomesTheBearerToken) {
  FakeServer biz;
  biz.Reply("POST", "/api/mcp/v1/credential/exchange", 200,
            R"({"CODE":0,"message":"ok","Data":{"Tenant_ID":"t1","type":"mcp",)"
            R"("ſcopes":["content:read","template:write"],"extra":1}})");
  biz.Reply("POST", "/api/mcp/v1/editor/api/render", 200, R"({"html":"h"})");

  auto p = Run({"-server", biz.URL() + "/", "-editor", "/mine/", "-credential", "  cred-1 \t"});
  p->Initialize();
  auto ex = biz.Requests();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].path, "/api/mcp/v1/credential/exchange");
  EXPECT_EQ(ex[0].body, R"({"token":"cred-1"})");
  EXPECT_EQ(ex[0].Header("content-type"), "application/json");
  EXPECT_FALSE(ex[0].HasHeader("authorization"));

  // The editor prefix of credential mode wins over -editor.
  biz.Clear();
  EXPECT_EQ(Render(*p, 1)["result"]["content"][0]["text"], "{\n  \"html\": \"h\"\n}");
  ASSERT_EQ(biz.Requests().size(), 1u);
  EXPECT_EQ(biz.Requests()[0].Header("authorization"), "Bearer cred-1");
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_THAT(p->LogLines(),
              ElementsAre("已通过 MCP 凭证校验：tenant=t1 scopes=[content:read template:write] "
                          "模式=mcp（会话绑定该租户）"));
}

TEST_F(Startup, CredentialFromTheEnvironmentWhenTheFlagIsBlank) {
  FakeServer biz;
  biz.Reply("POST", "/api/mcp/v1/credential/exchange", 200,
            R"({"code":0,"data":{"tenant_id":"t2"}})");
  // Blanks include the Unicode spaces (ideographic space, no-break space).
  auto p = Run({"-server", biz.URL(), "-credential", " \u3000\t"},
               {"KORVI_MCP_CREDENTIAL=\u00A0 env-cred\n\u3000"});
  EXPECT_EQ(p->Wait(), 0);
  ASSERT_EQ(biz.Requests().size(), 1u);
  EXPECT_EQ(biz.Requests()[0].body, R"({"token":"env-cred"})");
  EXPECT_THAT(p->LogLines(),
              ElementsAre("已通过 MCP 凭证校验：tenant=t2 scopes=[] 模式=（会话绑定该租户）"));
}

TEST_F(Startup, LoginOffStoresTheCredentialUnchecked) {
  FakeServer biz;
  biz.Reply("POST", "/api/mcp/v1/editor/api/render", 200, R"({"html":""})");
  auto p = Run({"-server", biz.URL(), "-credential", "unchecked", "-login=false"});
  p->Initialize();
  EXPECT_TRUE(biz.Requests().empty());
  Render(*p, 1);
  ASSERT_EQ(biz.Requests().size(), 1u);
  EXPECT_EQ(biz.Requests()[0].Header("authorization"), "Bearer unchecked");
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->err, "");
}

TEST_F(Startup, CompatibilityLoginLogsAndStoresTheToken) {
  FakeServer biz;
  biz.Reply("POST", "/api/login", 200, R"({"token":"jwt-1","username":"t:admin"})");
  biz.Reply("POST", "/api/render", 200, R"({"html":""})");
  auto p = Run({"-server", biz.URL(), "-user", "t:admin", "-pass", "pw"});
  p->Initialize();
  ASSERT_EQ(biz.Requests().size(), 1u);
  EXPECT_EQ(biz.Requests()[0].body, R"({"username":"t:admin","password":"pw"})");
  EXPECT_FALSE(biz.Requests()[0].HasHeader("authorization"));
  Render(*p, 1);
  EXPECT_EQ(biz.Requests().at(1).Header("authorization"), "Bearer jwt-1");
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_THAT(p->LogLines(), ElementsAre("已登录业务服务器: " + biz.URL() +
                                         "（账号密码模式为兼容方式，建议改用 -credential）"));
}

TEST_F(Startup, PasswordFromTheEnvironmentWhenTheFlagIsEmpty) {
  FakeServer biz;
  biz.Reply("POST", "/api/login", 200, R"({"token":"jwt-1","username":"t:admin"})");
  struct Case {
    std::vector<std::string> pass, env;
    std::string sent;
  } cases[] = {
      {{}, {"KORVI_MCP_PASSWORD= p w "}, " p w "},  // as given, spaces and all
      {{"-pass", "flag"}, {"KORVI_MCP_PASSWORD=env"}, "flag"},
      {{"-pass", ""}, {"KORVI_MCP_PASSWORD=env"}, "env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.front());
    biz.Clear();
    std::vector<std::string> args = {"-server", biz.URL(), "-user", "t:admin"};
    args.insert(args.end(), c.pass.begin(), c.pass.end());
    auto p = Run(args, c.env);
    EXPECT_EQ(p->Wait(), 0);
    ASSERT_EQ(biz.Requests().size(), 1u);
    EXPECT_EQ(biz.Requests()[0].body,
              json::Write(Ordered{{"username", "t:admin"}, {"password", c.sent}}));
  }
}

TEST_F(Startup, FailedCompatibilityLoginOnlyWarns) {
  FakeServer biz;
  biz.Reply("POST", "/api/login", 401, "nope\n");
  biz.Reply("POST", "/api/render", 200, R"({"html":""})");
  auto p = Run({"-server", biz.URL(), "-user", "t:admin"});
  p->Initialize();  // serving goes on
  Render(*p, 1);
  ASSERT_EQ(biz.Requests().size(), 2u);
  EXPECT_EQ(biz.Requests()[0].body, R"({"username":"t:admin","password":""})");
  EXPECT_FALSE(biz.Requests()[1].HasHeader("authorization"));
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_THAT(
      p->LogLines(),
      ElementsAre("警告: 登录业务服务器失败（仍可使用本地模板工具）: 登录失败（HTTP 401）：nope"));

  // No user name, or -login=false: no request and no log line.
  biz.Clear();
  for (const auto& args :
       {std::vector<std::string>{"-server", biz.URL()},
        std::vector<std::string>{"-server", biz.URL(), "-user", "u", "-login=false"}}) {
    auto q = Run(args);
    q->Initialize();
    EXPECT_EQ(q->Wait(), 0);
    EXPECT_EQ(q->err, "");
  }
  EXPECT_TRUE(biz.Requests().empty());
}

}  // namespace
}  // namespace korvi

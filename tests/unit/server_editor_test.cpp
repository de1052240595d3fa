// The five editor tools, called through a real MCP session over pipes, with
// a template root in a temporary directory and a scripted business server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#endif

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake/fake_server.h"
#include "server/server.h"
#include "unit/harness.h"

namespace korvi::server {
namespace {

namespace fs = std::filesystem;
using fake::Answer;
using fake::FakeServer;
using fake::Recorded;
using json::Ordered;
using json::Value;
using korvi::testing::IsError;
using korvi::testing::ResultText;
using korvi::testing::Session;
using ::testing::StartsWith;

// The error text every remote tool returns while no business server address is configured; the
// tests put "ERR " in front of it.
constexpr const char* kNoServer =
    "未配置业务服务器地址，请先调用 configure 或 login 提供 server 参数";
// The common tail of each editor tool's description, so the schema test builds every expected
// description as its own text followed by this.
constexpr const char* kSuffix =
    "本服务管理模板根目录内的文件（路径以 / 开头、禁止越界，写操作受扩展名白名单约束），"
    "并可登录业务服务器（JWT）后预览渲染与上传模板。模板语法见 MCP 初始化说明（instructions）。";

// Reads the whole file as raw bytes, so the saved config is parsed exactly as it was written.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A tool server over a template root and a config file in a fresh temporary
// directory, with a session that has been initialised.
class EditorTools : public ::testing::Test {
 protected:
  // Only paths are set here. Neither the template root nor the config file exists yet, which lets
  // a test check whether configure wrote the file. ASSERT_FALSE ends the test when no temporary
  // directory could be made.
  void SetUp() override {
    dir_ = korvi::testing::MakeTempDir("korvi-ed-");
    ASSERT_FALSE(dir_.empty());
    cfg_ = config::Config::NewConfig();
    cfg_->Fields().TemplateDir = dir_ + "/templates";
    cfg_->SetPath(dir_ + "/.plenora-mcp.json");
  }
  // The session goes before the server whose MCP endpoint it drives, and both go before the
  // directory they use is removed.
  void TearDown() override {
    session_.reset();
    srv_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The server reads cfg_ when it is built, so tests set config fields before calling this.
  // EXPECT_TRUE is used because a fatal assertion cannot return from a function that returns a
  // reference.
  Session& Start() {
    auto s = Server::NewServer(cfg_);
    EXPECT_TRUE(s) << s.error().message;
    srv_ = std::move(*s);
    session_ = std::make_unique<Session>(srv_->MCP());
    session_->Initialize();
    return *session_;
  }

  // Calls a tool; returns its only text, prefixed with "ERR " for an error.
  std::string Call(const std::string& tool, Ordered args = Ordered::object()) {
    // Each call takes the next id, starting at 1. The reply's error flag decides the prefix.
    auto r = session_->Call(++id_, tool, std::move(args));
    return (IsError(r) ? "ERR " : "") + ResultText(r);
  }

  std::string dir_;
  std::shared_ptr<config::Config> cfg_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<Session> session_;
  int id_ = 0;
};

// The five editor tools must sit at positions 8 to 12 of the registered names, in this order,
// right after eight other tools.
TEST_F(EditorTools, RegisteredAfterTheWorkspaceToolsWithTheirSchemas) {
  Start();
  auto names = srv_->MCP().ToolNames();
  ASSERT_GE(names.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 8, names.begin() + 13),
            (std::vector<std::string>{"configure", "login", "render_template", "push_file",
                                      "get_engine_config"}));

  const std::string s = kSuffix;
  struct Want {
    std::string title, description, schema;
  };
  // Schemas are compared as parsed JSON, so the layout of these raw strings does not matter.
  // Titles and descriptions must match exactly.
  const std::map<std::string, Want> want = {
      {"configure",
       {"配置业务服务器",
        "设置并持久化业务服务器地址、登录账号密码与编辑器挂载前缀，用于后续 "
        "login/render_template/push_file/get_engine_config。" +
            s,
        R"({"type":"object","properties":{
            "serverUrl":{"type":"string","description":"业务服务器地址，例如 http://localhost:8088"},
            "username":{"type":"string","description":"登录账号"},
            "password":{"type":"string","description":"登录密码"},
            "editorPath":{"type":"string","description":"业务服务器上模板编辑器挂载前缀，默认 /"},
            "templateDir":{"type":"string","description":"本地模板根目录（会切换工作区）"}},
            "additionalProperties":false})"}},
      {"login",
       {"登录业务服务器",
        "使用账号密码登录业务服务器，成功后获得 JWT 令牌（保存在内存中）并用于后续预览与上传。"
        "开发用支撑后端使用固定账号。可选择在参数中临时覆盖 server/username/password。" +
            s,
        R"({"type":"object","properties":{
            "server":{"type":"string","description":"业务服务器地址；省略则使用已配置地址"},
            "username":{"type":"string","description":"登录账号；省略则使用已配置账号"},
            "password":{"type":"string","description":"登录密码；省略则使用已配置密码"}},
            "additionalProperties":false})"}},
      {"render_template",
       {"预览渲染模板",
        "调用业务服务器的预览接口，用注册元素的 Mock 数据渲染给定模板源码并返回 "
        "HTML，便于在写入文件前检查语法与结构。需要已配置业务服务器地址。" +
            s,
        R"({"type":"object","properties":{
            "source":{"type":"string","description":"要预览的模板源码"},
            "name":{"type":"string","description":"模板名，默认 editor_preview"},
            "data":{"description":"可选渲染数据（JSON 对象）"}},
            "required":["source"],"additionalProperties":false})"}},
      {"push_file",
       {"上传模板到业务服务器",
        "把本地模板文件上传（发布）到业务服务器；需先登录或已配置有效令牌与服务器地址。" + s,
        R"({"type":"object","properties":{
            "path":{"type":"string","description":"本地模板文件路径"},
            "target":{"type":"string","description":"业务服务器上的目标路径；省略则用 /文件名"}},
            "required":["path"],"additionalProperties":false})"}},
      {"get_engine_config",
       {"获取引擎可用元素与过滤器",
        "从业务服务器获取已注册的自定义元素与过滤器元数据（含属性、字段、说明），"
        "生成模板前应据此使用正确的元素与属性，不要凭空猜测。" +
            s,
        R"({"type":"object","properties":{},"additionalProperties":false})"}},
  };
  auto list = session_->Request(50, "tools/list", Ordered::object());
  int seen = 0;
  // Tools outside the five are skipped. `seen` counts the matches, so a missing editor tool fails
  // the final check.
  for (const auto& t : list["result"]["tools"]) {
    auto it = want.find(t["name"].get<std::string>());
    if (it == want.end()) continue;
    ++seen;
    SCOPED_TRACE(it->first);
    EXPECT_EQ(t["title"], it->second.title);
    EXPECT_EQ(t["description"], it->second.description);
    EXPECT_EQ(t["inputSchema"], Value::parse(it->second.schema));
    EXPECT_FALSE(t.contains("outputSchema"));
    EXPECT_FALSE(t.contains("annotations"));
  }
  EXPECT_EQ(seen, 5);
}

TEST_F(EditorTools, ConfigureSwitchesTheWorkspaceAndSaves) {
  Start();
  const std::string newRoot = dir_ + "/other/root";
  const std::string reply = Call("configure", {{"templateDir", newRoot}});
  // The reply is pretty-printed with a two-space indent and opens with the config object, whose
  // first member is configPath.
  ASSERT_THAT(reply, StartsWith("{\n  \"config\": {\n    \"configPath\": "));
  auto v = Value::parse(reply);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["config"]["templateDir"], newRoot);
  EXPECT_EQ(v["config"]["configPath"], dir_ + "/.plenora-mcp.json");
  EXPECT_EQ(v["config"]["loggedIn"], false);
  // configure creates the new root, including its missing parent directory "other".
  EXPECT_TRUE(fs::is_directory(newRoot));

  // The listing now shows the new, empty root.
  auto list = Value::parse(Call("list_directory"));
  // The listing reports the root as a canonical path, so the expected value is resolved the same
  // way.
  EXPECT_EQ(list["root"], fs::canonical(newRoot).string());
  EXPECT_EQ(list["count"], 0);
  EXPECT_EQ(Value::parse(ReadFile(dir_ + "/.plenora-mcp.json"))["templateDir"], newRoot);

  // The reply's config keeps the snapshot's sorted member order.
  auto ordered = json::Parse<Ordered>(reply);
  ASSERT_TRUE(ordered);
  std::vector<std::string> keys;
  for (const auto& [k, val] : (*ordered)["config"].items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 9u);
}

TEST_F(EditorTools, ConfigureKeepsTheRootAndServerWhenTheLocationIsLocked) {
  Start();
  // With the location locked, a changed templateDir or serverUrl is refused with the same error.
  // Nothing is applied, and the new directory is not created.
  srv_->LockLocation(true);
  const std::string root = cfg_->Get().TemplateDir;
  const std::string kRefused =
      "ERR 通过 HTTP 服务时不能修改 templateDir 或 serverUrl（启动时加 -http-allow-configure "
      "才允许）";
  EXPECT_EQ(Call("configure", {{"templateDir", dir_ + "/elsewhere"}}), kRefused);
  EXPECT_EQ(Call("configure", {{"serverUrl", "http://attacker.example/"}}), kRefused);
  EXPECT_EQ(cfg_->Get().TemplateDir, root);
  EXPECT_EQ(cfg_->Get().ServerURL, "");
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));
  // The same root, and the other settings, may still be given.
  const std::string reply = Call("configure", {{"templateDir", root}, {"username", "t:u"}});
  EXPECT_THAT(reply, StartsWith("{\n  \"config\": {"));
  EXPECT_EQ(cfg_->Get().Username, "t:u");
}

TEST_F(EditorTools, ConfigureKeepsWhatItStoredWhenTheWorkspaceFails) {
  FakeServer biz;
  biz.Reply("POST", "/api/render", 200, R"({"html":"ok"})");
  Start();
  // dir_/file is a regular file, so a root below it cannot be created.
  std::ofstream(dir_ + "/file") << "x";  // a parent that is a file

  // Both settings arrive in one call. The workspace switch fails, yet the server address is still
  // applied in memory, as the render below shows.
  auto r = Call("configure", {{"serverUrl", biz.URL()}, {"templateDir", dir_ + "/file/sub"}});
  EXPECT_THAT(r, StartsWith("ERR 创建模板目录失败："));
  EXPECT_FALSE(fs::exists(dir_ + "/.plenora-mcp.json"));  // nothing saved
  EXPECT_EQ(cfg_->Get().TemplateDir, dir_ + "/templates");

  // The old workspace stays; the new server address is used at once.
  EXPECT_EQ(Value::parse(Call("list_directory"))["root"],
            fs::canonical(dir_ + "/templates").string());
  EXPECT_EQ(Call("render_template", {{"source", "x"}}), "{\n  \"html\": \"ok\"\n}");
  // The render is the only request the fake server has seen.
  EXPECT_EQ(biz.Requests().size(), 1u);
}

TEST_F(EditorTools, ConfigureNeverClearsAndReportsSaveFailures) {
  cfg_->Fields().Username = "old";
  cfg_->Fields().Password = "secret";
  Start();
  // No password is given, so the stored one stays. The reply shows only passwordSet, while the
  // saved file still carries the password.
  auto v = Value::parse(Call("configure", {{"username", "t:new"}, {"editorPath", "/ed"}}));
  EXPECT_EQ(v["config"]["username"], "t:new");
  EXPECT_EQ(v["config"]["passwordSet"], true);
  EXPECT_EQ(v["config"]["editorPath"], "/ed");
  auto file = Value::parse(ReadFile(dir_ + "/.plenora-mcp.json"));
  EXPECT_EQ(file["password"], "secret");
  EXPECT_EQ(file["username"], "t:new");

  // An unwritable file: the settings stay in memory, the error is wrapped.
  std::ofstream(dir_ + "/blocker") << "x";
  // A path below a regular file cannot be written, so saving fails after the new serverUrl has
  // already been applied in memory.
  cfg_->SetPath(dir_ + "/blocker/cfg.json");
  auto r = Call("configure", {{"serverUrl", "http://127.0.0.1:9/"}});
  EXPECT_THAT(r, StartsWith("ERR 保存配置失败："));
  EXPECT_EQ(cfg_->Get().ServerURL, "http://127.0.0.1:9/");
}

TEST_F(EditorTools, LoginReportsTheSessionWithATokenBrief) {
  FakeServer biz;
  Start();
  // 6 + 28 + 6 = 40 characters. The brief keeps the first six and the last six around an ellipsis:
  // "abcdef…uvwxyz".
  const std::string token40 = "abcdef" + std::string(28, '-') + "uvwxyz";
  ASSERT_EQ(token40.size(), 40u);
  struct Case {
    std::string reply, want;
  } cases[] = {
      {R"({"token":")" + token40 + R"(","expiresAt":1700000000,"username":"t:admin"})",
       "{\n  \"server\": \"" + biz.URL() +
           "/\",\n  \"username\": \"t:admin\",\n  \"loggedIn\": true,"
           "\n  \"expiresAt\": 1700000000,\n  \"tokenBrief\": \"abcdef…uvwxyz\"\n}"},
      {R"({"token":"123456789012"})",
       "{\n  \"server\": \"" + biz.URL() + "/\",\n  \"username\": \"\",\n  \"loggedIn\": true\n}"},
  };
  // In the second case, the 12-character token gives neither tokenBrief nor expiresAt. The
  // username comes from the server's reply, so it is empty even though t:admin was sent. The
  // server override keeps its trailing slash in the reply.
  for (const auto& c : cases) {
    biz.Reply("POST", "/api/login", 200, c.reply);
    EXPECT_EQ(Call("login", {{"server", biz.URL() + "/"}, {"username", "t:admin"}}), c.want);
  }
  // The token of the last successful login is what stays in memory.
  EXPECT_EQ(cfg_->Token(), "123456789012");
  // The overrides live in memory only.
  EXPECT_FALSE(fs::exists(dir_ + "/.plenora-mcp.json"));

  // With no stored username and none in the arguments, login fails with a missing-username error.
  cfg_->Fields().Username.clear();
  EXPECT_EQ(Call("login"), "ERR 缺少登录账号（username）");
  biz.Reply("POST", "/api/login", 401, "denied");
  // A non-200 status is reported with its code and the raw body.
  EXPECT_EQ(Call("login", {{"username", "x"}}), "ERR 登录失败（HTTP 401）：denied");
}

TEST_F(EditorTools, RenderForwardsSourceNameAndData) {
  FakeServer biz;
  cfg_->Fields().ServerURL = biz.URL();
  biz.Reply("POST", "/api/render", 200, R"({"html":"<p>a & b</p>","error":""})");
  Start();
  EXPECT_EQ(Call("render_template", {{"source", "{{x}}"}}),
            "{\n  \"html\": \"\\u003cp\\u003ea \\u0026 b\\u003c/p\\u003e\"\n}");
  // Omitted name and data are not sent, so the body carries only source.
  EXPECT_EQ(biz.Requests().at(0).body, R"({"source":"{{x}}"})");

  // Empties the recorded requests, so at(0) below reads the request of the next call.
  biz.Clear();
  biz.Reply("POST", "/api/render", 200, R"({"html":"","error":"第 1 行：未闭合的 if"})");
  // A non-empty error from the server is passed through beside the empty html. The data travels as
  // a JSON object with its array intact.
  EXPECT_EQ(Call("render_template",
                 {{"source", "{{if}}"}, {"name", "a.tpl"}, {"data", {{"k", {1, "v"}}}}}),
            "{\n  \"html\": \"\",\n  \"error\": \"第 1 行：未闭合的 if\"\n}");
  auto sent = Value::parse(biz.Requests().at(0).body);
  EXPECT_EQ(sent, Value::parse(R"({"source":"{{if}}","name":"a.tpl","data":{"k":[1,"v"]}})"));

  // The body of a failed preview is quoted verbatim, even when it is HTML.
  biz.Reply("POST", "/api/render", 502, "<html>Bad Gateway</html>", "text/html");
  EXPECT_EQ(Call("render_template", {{"source", "x"}}),
            "ERR 预览失败（HTTP 502）：<html>Bad Gateway</html>");
}

TEST_F(EditorTools, PushFileUploadsTheWorkspaceFile) {
  FakeServer biz;
  cfg_->Fields().ServerURL = biz.URL();
  // An editor path without slashes still yields /editor/api/upload as the upload route.
  cfg_->Fields().EditorPath = "editor";
  biz.Reply("POST", "/editor/api/upload", 200, "");
  Start();
  fs::create_directories(dir_ + "/templates/partials");
  // The explicit length 19 (8 + NUL + 0xff + 9) keeps the NUL byte, where the const char*
  // constructor alone would stop. The upload must carry these bytes unchanged.
  const std::string content("<header>\0\xff</header>", 19);
  std::ofstream(dir_ + "/templates/partials/header.tpl", std::ios::binary) << content;

  struct Case {
    std::string path, target, wantTarget, wantFile;
  } cases[] = {
      {"partials\\header.tpl", "", "/partials/header.tpl", "header.tpl"},
      {"/partials/./header.tpl", "/x/y.tpl", "/x/y.tpl", "y.tpl"},
  };
  // A backslash path and a path with "./" both resolve to /partials/header.tpl. Without a target,
  // the upload goes to that root-relative path. The second part's filename is always the last
  // component of the target.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    biz.Clear();
    Ordered args = {{"path", c.path}};
    if (!c.target.empty()) args["target"] = c.target;
    EXPECT_EQ(Call("push_file", args),
              "{\n  \"path\": \"/partials/header.tpl\",\n  \"target\": \"" + c.wantTarget +
                  "\",\n  \"ok\": true\n}");
    const auto req = biz.Requests().at(0);
    // The upload is multipart with two parts: the target path, then the file's bytes.
    ASSERT_EQ(req.parts.size(), 2u);
    EXPECT_EQ(req.parts[0].content, c.wantTarget);
    EXPECT_EQ(req.parts[1].filename, c.wantFile);
    EXPECT_EQ(req.parts[1].content, content);
  }

  biz.Clear();
  // Errors about the local file are reported without contacting the server.
  EXPECT_EQ(Call("push_file", {{"path", "/missing.tpl"}}), "ERR 目标不存在");
  EXPECT_EQ(Call("push_file", {{"path", "partials"}}), "ERR 目标是一个目录");
  // A file beyond the read limit is refused before it is read (100 GB,
  // sparse).
  std::ofstream(dir_ + "/templates/huge.tpl").close();
#if defined(_WIN32)
  // The MinGW library's resize_file stops at 2 GiB; the 64-bit size call
  // does not.
  {
    FILE* f = std::fopen((dir_ + "/templates/huge.tpl").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(_chsize_s(_fileno(f), std::int64_t{100} << 30), 0);
    std::fclose(f);
  }
#else
  fs::resize_file(dir_ + "/templates/huge.tpl", std::uintmax_t{100} << 30);
#endif
  // 100 << 30 = 107374182400 bytes against a limit of 67108864. The size is checked first, so
  // nothing is read or sent, as the empty request list confirms.
  EXPECT_EQ(Call("push_file", {{"path", "/huge.tpl"}}),
            "ERR 文件大小 107374182400 字节，超过读取上限 67108864 字节");
  EXPECT_TRUE(biz.Requests().empty());
  biz.Reply("POST", "/editor/api/upload", 204, "");
  // A 204 status counts as a failure, and its empty body leaves nothing after the colon.
  EXPECT_EQ(Call("push_file", {{"path", "partials/header.tpl"}}), "ERR 上传失败（HTTP 204）：");
}

TEST_F(EditorTools, EngineConfigIsTheServersOwnText) {
  FakeServer biz;
  cfg_->Fields().ServerURL = biz.URL();
  // Tabs and the spacing inside the brackets must come back unchanged.
  const std::string pretty =
      "{\n\t\"elements\": [ {\"tag\": \"article\", \"attrs\": [\"data-id\"]} ],\n\t\"filters\": "
      "[\"upper\"]\n}";
  // The tool returns exactly the first JSON value's own text: the leading blanks and the trailing
  // second value are dropped, and nothing is reformatted.
  biz.Reply("GET", "/api/config", 200, "  " + pretty + "\n{\"second\":1}");
  Start();
  // Called directly rather than through Call, to inspect the raw result, which has no
  // structuredContent.
  auto r = session_->Call(1, "get_engine_config");
  EXPECT_FALSE(IsError(r));
  EXPECT_EQ(ResultText(r), pretty);
  EXPECT_FALSE(r["result"].contains("structuredContent"));

  // An empty body is not JSON and gives a parse error.
  biz.Reply("GET", "/api/config", 200, "");
  EXPECT_THAT(Call("get_engine_config"), StartsWith("ERR 解析配置响应失败："));
}

TEST_F(EditorTools, WithoutAServerTheRemoteToolsFail) {
  Start();
  std::ofstream(dir_ + "/templates/a.tpl") << "x";
  const std::string want = std::string("ERR ") + kNoServer;
  EXPECT_EQ(Call("render_template", {{"source", "x"}}), want);
  EXPECT_EQ(Call("get_engine_config"), want);
  EXPECT_EQ(Call("push_file", {{"path", "a.tpl"}}), want);
  // The local path is checked before the server address, so a missing file reports that instead of
  // the no-server error.
  EXPECT_EQ(Call("push_file", {{"path", "b.tpl"}}), "ERR 目标不存在");
  // login fails the same way when there is no server, even with a username given.
  EXPECT_EQ(Call("login", {{"username", "u"}}), want);
}

TEST_F(EditorTools, CancelledCallEndsWithoutReplyWhileOthersAreAnswered) {
  FakeServer biz;
  cfg_->Fields().ServerURL = biz.URL();
  // The fake server holds each render request without answering, so the call stays in flight.
  biz.On("POST", "/api/render", [](const Recorded&) { return Answer{.hang = true}; });
  biz.Reply("GET", "/api/config", 200, "[]");
  Session& s = Start();

  s.StartCall(7, "render_template", {{"source", "x"}});
  // Waiting for the request ensures the cancellation reaches a call already sent to the server.
  ASSERT_TRUE(biz.WaitForRequests(1));
  s.Send({{"jsonrpc", "2.0"},
          {"method", "notifications/cancelled"},
          {"params", {{"requestId", 7}, {"reason", "user"}}}});
  // Another network call is answered with its own id while the cancelled one still hangs.
  auto other = s.Call(8, "get_engine_config");
  EXPECT_EQ(other["id"], 8);
  EXPECT_EQ(ResultText(other), "[]");

  // The cancelled call never answers; output ends once input closes.
  s.CloseInput();
  // Next returns null once output ends. Any line read here would be a reply to the cancelled call.
  for (Value line = s.Next(); !line.is_null(); line = s.Next()) {
    ADD_FAILURE() << "unexpected line " << line.dump();
  }
}

TEST_F(EditorTools, AFileCallIsAnsweredWhileNetworkCallsHang) {
  // A business server that takes every request and never answers, and two
  // workers of each kind: the network calls fill theirs and wait in their
  // queue, the file call goes by them.
  FakeServer biz;
  cfg_->Fields().ServerURL = biz.URL();
  biz.On("POST", "/api/login", [](const Recorded&) { return Answer{.hang = true}; });
  biz.On("GET", "/api/config", [](const Recorded&) { return Answer{.hang = true}; });
  // The server is built by hand, not through Start, so the worker limits are set before the
  // session begins.
  auto made = Server::NewServer(cfg_);
  ASSERT_TRUE(made) << made.error().message;
  srv_ = std::move(*made);
  srv_->MCP().SetLimits({.localWorkers = 2, .networkWorkers = 2});
  session_ = std::make_unique<Session>(srv_->MCP());
  Session& s = *session_;
  s.Initialize();
  // Odd ids log in and even ids fetch the engine config. That makes 20 network calls: two run, and
  // eighteen wait behind the two busy network workers.
  for (int id = 1; id <= 20; ++id) {
    if (id % 2) {
      s.StartCall(id, "login", {{"username", "demo:admin"}, {"password", "x"}});
    } else {
      s.StartCall(id, "get_engine_config", Ordered::object());
    }
  }
  // Two requests reached the server, so both network workers are held.
  ASSERT_TRUE(biz.WaitForRequests(2));
  std::ofstream(dir_ + "/templates/a.tpl") << "page";
  // read_file is answered even though every network worker is taken, so it does not wait in their
  // queue.
  auto r = s.Call(100, "read_file", {{"path", "/a.tpl"}});
  EXPECT_EQ(r["id"], 100);
  EXPECT_NE(ResultText(r).find(R"("content": "page")"), std::string::npos) << r.dump();
  // Closing the input cancels the network calls, in flight and queued.
  s.CloseInput();
  int cancelled = 0;
  // Each of the 20 network calls writes one line once the input closes. The read_file reply was
  // already consumed above.
  for (Value line = s.Next(); !line.is_null(); line = s.Next()) ++cancelled;
  EXPECT_EQ(cancelled, 20);
  // Frees the requests the fake server was holding.
  biz.Release();
}

}  // namespace
}  // namespace korvi::server

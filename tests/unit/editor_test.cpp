// The editor client against a scripted business server on 127.0.0.1: URLs,
// headers, request bodies, reply decoding, status and transport failures,
// time-out and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "editor/client.h"
#include "fake/fake_server.h"

namespace korvi::editor {
namespace {

using fake::Answer;
using fake::FakeServer;
using fake::Recorded;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Cfg makes a fresh config with the given server address and editor path prefix. The default "/"
// places the editor routes at the server root.
std::shared_ptr<config::Config> Cfg(const std::string& server, const std::string& prefix = "/") {
  auto c = config::Config::NewConfig();
  c->Fields().ServerURL = server;
  c->Fields().EditorPath = prefix;
  return c;
}

// Answers every editor call as a well-behaved server would.
void ScriptHappy(FakeServer& srv) {
  srv.Reply("POST", "/*", 200, R"({"html":"<p>ok</p>","error":""})");
  srv.Reply("POST", "/api/login", 200, R"({"token":"tok-from-login","username":"u"})");
  srv.Reply("GET", "/*", 200, R"({"elements":[]})");
}

// Makes the four calls once; returns the failures' messages ("" for success).
std::vector<std::string> CallAll(const Client& c) {
  std::vector<std::string> out;
  // A success maps to "", so an all-empty vector means all four calls succeeded.
  auto msg = [](const auto& r) { return r ? std::string() : r.error().message; };
  out.push_back(msg(c.Render({}, "{{x}}", "", std::nullopt)));
  out.push_back(msg(c.ConfigJSON({})));
  out.push_back(msg(c.Upload({}, "a.tpl", "/a.tpl", "x")));
  // Empty server, user and password arguments make Login use the values already stored in the
  // config.
  out.push_back(msg(c.Login({}, "", "", "")));
  return out;
}

// The prefix is normalised to start and end with one slash, so "" gives "/" and "editor" gives
// "/editor/". The route is then appended to it, as in "/editor/api/render". Trailing slashes on
// the server address are dropped, and Login always posts to /api/login at the root, whatever the
// prefix.
TEST(EditorClient, URLsFollowThePrefixAndLoginIgnoresIt) {
  FakeServer srv;
  ScriptHappy(srv);
  struct Case {
    std::string prefix, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"editor", "/editor/"},
      {"/editor", "/editor/"},
      {"/editor/", "/editor/"},
      {"/api/mcp/v1/editor/", "/api/mcp/v1/editor/"},
  };
  for (const auto& c : cases) {
    for (const std::string& server : {srv.URL(), srv.URL() + "///"}) {
      SCOPED_TRACE("prefix=" + c.prefix + " server=" + server);
      auto cfg = Cfg(server, c.prefix);
      cfg->Fields().Username = "u";
      const Client client(cfg);
      // Clear empties the record, so each iteration's four requests sit at indexes 0 to 3 in the
      // order CallAll made them.
      srv.Clear();
      for (const auto& m : CallAll(client)) EXPECT_EQ(m, "");
      auto reqs = srv.Requests();
      ASSERT_EQ(reqs.size(), 4u);
      EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "POST " + c.want + "api/render");
      EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "GET " + c.want + "api/config");
      EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "POST " + c.want + "api/upload");
      EXPECT_EQ(reqs[3].method + " " + reqs[3].path, "POST /api/login");
    }
  }

  // A path carried by the server address stays in front of the prefix.
  auto cfg = Cfg(srv.URL() + "/base/", "editor");
  srv.Clear();
  ASSERT_TRUE(Client(cfg).Render({}, "s", "", std::nullopt));
  // The server path "/base/" loses its trailing slash, and the prefix becomes "/editor/", which
  // gives "/base" + "/editor/" + "api/render".
  EXPECT_EQ(srv.Requests().at(0).path, "/base/editor/api/render");
}

// CallAll makes Login last, so in the first round the other three calls run with no token. Login
// itself sends none either and then stores the token from its reply. After SetToken every call,
// Login included, sends the stored token as a Bearer header.
TEST(EditorClient, AuthorizationOnlyWithAStoredTokenLoginIncluded) {
  FakeServer srv;
  ScriptHappy(srv);
  auto cfg = Cfg(srv.URL());
  cfg->Fields().Username = "u";
  const Client client(cfg);

  for (const auto& m : CallAll(client)) EXPECT_EQ(m, "");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_FALSE(r.HasHeader("authorization")) << r.path;
  EXPECT_EQ(cfg->Token(), "tok-from-login");

  srv.Clear();
  cfg->SetToken("stored");
  for (const auto& m : CallAll(client)) EXPECT_EQ(m, "");
  reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(r.Header("authorization"), "Bearer stored") << r.path;

  // Content types: JSON for login and render, multipart for upload, none for
  // the GET of the config.
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // reqs[1] is the GET of the config, which has no body and therefore no content type.
  EXPECT_FALSE(reqs[1].HasHeader("content-type"));
  EXPECT_THAT(reqs[2].Header("content-type"), StartsWith("multipart/form-data; boundary="));
  EXPECT_EQ(reqs[3].Header("content-type"), "application/json");
}

// "source" is always sent, "name" only when it is non-empty, and "data" only when it is present
// and not JSON null. An empty array still counts as present.
TEST(EditorClient, RequestBodiesLeaveOutEmptyNameAndAbsentData) {
  FakeServer srv;
  ScriptHappy(srv);
  auto cfg = Cfg(srv.URL());
  const Client client(cfg);

  struct Case {
    std::string name;
    std::optional<json::Value> data;
    std::string want;
  } cases[] = {
      {"", std::nullopt, R"({"source":"<a>&{{x}}"})"},
      {"", json::Value(nullptr), R"({"source":"<a>&{{x}}"})"},
      {"page", std::nullopt, R"({"source":"<a>&{{x}}","name":"page"})"},
      {"", json::Value::parse(R"({"z":1,"a":[true,"s"]})"),
       R"({"source":"<a>&{{x}}","data":{"a":[true,"s"],"z":1}})"},
      {"n", json::Value::array(), R"({"source":"<a>&{{x}}","name":"n","data":[]})"},
  };
  for (const auto& c : cases) {
    srv.Clear();
    ASSERT_TRUE(client.Render({}, "<a>&{{x}}", c.name, c.data));
    // The wire form keeps the writer's escapes; a reader gets the text back.
    EXPECT_EQ(json::Value::parse(srv.Requests().at(0).body), json::Value::parse(c.want));
    EXPECT_THAT(srv.Requests().at(0).body, HasSubstr(R"(\u003ca\u003e\u0026)"));
  }

  // The login body always carries both members, the password even empty.
  cfg->Fields().Username = "t:admin";
  srv.Clear();
  ASSERT_TRUE(client.Login({}, "", "", ""));
  // The account comes from the config's Username, and an unset password still appears as an empty
  // string.
  EXPECT_EQ(srv.Requests().at(0).body, R"({"username":"t:admin","password":""})");
}

// The form sends the "path" field first and then the "file" part as application/octet-stream. An
// empty target becomes "/" plus the base name of the local path, and the part's file name is the
// base name of the target, so "/dir/" gives "dir".
TEST(EditorClient, UploadSendsPathFieldThenFilePart) {
  FakeServer srv;
  ScriptHappy(srv);
  const Client client(Cfg(srv.URL()));
  // The explicit length of 9 keeps the embedded NUL. Along with 0xFF, CR LF and a boundary-like
  // "--x", it checks that the bytes travel unchanged.
  const std::string bytes("a\0b\xff\r\n--x", 9);
  struct Case {
    std::string local, target, wantPath, wantFile;
  } cases[] = {
      {"a/b/c.tpl", "", "/c.tpl", "c.tpl"},
      {"a.tpl", "/x/y.tpl", "/x/y.tpl", "y.tpl"},
      {"a.tpl", "/dir/", "/dir/", "dir"},
      {"a.tpl", "/partials/my \"q\".tpl", "/partials/my \"q\".tpl", "my \"q\".tpl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " -> " + c.target);
    srv.Clear();
    auto r = client.Upload({}, c.local, c.target, bytes);
    ASSERT_TRUE(r) << r.error().message;
    const auto req = srv.Requests().at(0);
    ASSERT_EQ(req.parts.size(), 2u);
    EXPECT_EQ(req.parts[0].name, "path");
    EXPECT_EQ(req.parts[0].filename, "");
    EXPECT_EQ(req.parts[0].content, c.wantPath);
    EXPECT_EQ(req.parts[1].name, "file");
    EXPECT_EQ(req.parts[1].contentType, "application/octet-stream");
    EXPECT_EQ(req.parts[1].content, bytes);
    // The quoting of a file name in the part header is the HTTP client's.
    if (c.wantFile.find('"') == std::string::npos) {
      EXPECT_EQ(req.parts[1].filename, c.wantFile);
    }
  }
}

TEST(EditorClient, UploadReportsTheBytesSent) {
#ifdef _WIN32
  GTEST_SKIP() << "WinHTTP sends the body in one call, so an upload reports no progress there";
#endif
  FakeServer srv;
  ScriptHappy(srv);
  const Client client(Cfg(srv.URL()));
  // 8 << 20 is 8,388,608 bytes, large enough to be sent in many pieces, each of which gets a
  // progress report.
  const std::string content(std::size_t{8} << 20, 'x');
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heard;
  std::string last;
  Progress p(
      [&](std::uint64_t done, std::optional<std::uint64_t> total, std::string_view msg) {
        ASSERT_TRUE(total);
        heard.emplace_back(done, *total);
        last = msg;
      },
      std::chrono::milliseconds(0));
  auto r = client.Upload({}, "a.tpl", "", content, p);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_FALSE(heard.empty());
  // The whole body: the file part and the form around it.
  const std::uint64_t whole = heard.back().second;
  EXPECT_GT(whole, content.size());
  EXPECT_LT(whole, content.size() + 1024);
  EXPECT_EQ(heard.back().first, whole);
  for (std::size_t i = 1; i < heard.size(); ++i) EXPECT_LT(heard[i - 1].first, heard[i].first);
  EXPECT_EQ(last, "已发送 " + std::to_string(whole) + " / " + std::to_string(whole) + " 字节");
}

// A failure message is the operation's label, the HTTP status and a trimmed excerpt of the body.
// Only 200 succeeds, so 201 and 204 fail even with usable bodies. A 200 login without a non-empty
// token fails on its own, and members of the wrong type give the reader's text naming the member.
TEST(EditorClient, FailuresCarryStatusAndExcerpt) {
  FakeServer srv;
  auto cfg = Cfg(srv.URL());
  cfg->Fields().Username = "u";
  cfg->SetToken("old");
  const Client client(cfg);
  const std::string html = "<html>\n<body><h1>502 Bad Gateway</h1></body>\n</html>\n";

  struct Case {
    std::string method, path;
    int status;
    std::string body, want;
  } cases[] = {
      {"POST", "/api/login", 401, " bad credentials \n", "登录失败（HTTP 401）：bad credentials"},
      {"POST", "/api/login", 201, R"({"token":"t"})", R"(登录失败（HTTP 201）：{"token":"t"})"},
      {"POST", "/api/login", 200, "{}", "登录响应缺少 token"},
      {"POST", "/api/login", 200, R"({"token":""})", "登录响应缺少 token"},
      {"POST", "/api/login", 200, "null", "登录响应缺少 token"},
      {"POST", "/api/login", 200, R"({"token":5})",
       "解析登录响应失败：cannot read number as a string for member token"},
      {"POST", "/api/login", 200, R"({"token":"t","expiresAt":1.5})",
       "解析登录响应失败：cannot read number 1.5 as a 64-bit integer for member expiresAt"},
      {"POST", "/api/login", 200, "[1]", "解析登录响应失败：cannot read array as an object"},
      {"POST", "/api/render", 500, html,
       "预览失败（HTTP 500）：<html>\n<body><h1>502 Bad Gateway</h1></body>\n</html>"},
      {"POST", "/api/render", 204, "", "预览失败（HTTP 204）："},
      {"POST", "/api/render", 200, R"({"html":["x"]})",
       "解析预览响应失败：cannot read array as a string for member html"},
      {"GET", "/api/config", 403, "forbidden", "获取配置失败（HTTP 403）：forbidden"},
      {"POST", "/api/upload", 204, "", "上传失败（HTTP 204）："},
      {"POST", "/api/upload", 201, "created", "上传失败（HTTP 201）：created"},
      {"POST", "/api/upload", 413, "  too large\t", "上传失败（HTTP 413）：too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + std::to_string(c.status) + " " + c.body);
    // All cases, JSON bodies included, are served as text/html. The 200 replies are still decoded
    // as JSON, so the declared type has no effect on reading.
    srv.Reply(c.method, c.path, c.status, c.body, "text/html");
    std::string got;
    if (c.path == "/api/login") {
      auto r = client.Login({}, "", "", "");
      ASSERT_FALSE(r);
      got = r.error().message;
    } else if (c.path == "/api/render") {
      auto r = client.Render({}, "s", "", std::nullopt);
      ASSERT_FALSE(r);
      got = r.error().message;
    } else if (c.path == "/api/config") {
      auto r = client.ConfigJSON({});
      ASSERT_FALSE(r);
      got = r.error().message;
    } else {
      auto r = client.Upload({}, "a.tpl", "", "x");
      ASSERT_FALSE(r);
      got = r.error().message;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(cfg->Token(), "old");  // a failed login leaves the token alone
  }
}

TEST(EditorClient, UndecodableRepliesNameTheReadersReason) {
  FakeServer srv;
  auto cfg = Cfg(srv.URL());
  cfg->Fields().Username = "u";
  const Client client(cfg);
  // Empty or blank bodies, HTML, truncated values, single quotes and the partial literal "nul" all
  // fail. ConfigJSON reports the reader's "parse error at line" text under its own label even
  // though it returns raw text.
  for (const std::string body : {"", "   \n", "<!DOCTYPE html><html></html>",
                                 "{\"html\":", "{'a':1}", "nul", "\"unterminated"}) {
    SCOPED_TRACE(body);
    srv.Reply("POST", "/api/login", 200, body);
    srv.Reply("POST", "/api/render", 200, body);
    srv.Reply("GET", "/api/config", 200, body);
    auto l = client.Login({}, "", "", "");
    ASSERT_FALSE(l);
    EXPECT_THAT(l.error().message, StartsWith("解析登录响应失败：parse error at line "));
    auto r = client.Render({}, "s", "", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith("解析预览响应失败：parse error at line "));
    auto c = client.ConfigJSON({});
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().message, StartsWith("解析配置响应失败：parse error at line "));
  }
}

TEST(EditorClient, ErrorExcerptIsTheFirst512BytesTrimmed) {
  FakeServer srv;
  const Client client(Cfg(srv.URL()));
  // 2,000 bytes whose first 512 end in white space.
  const std::string body = " \t" + std::string(506, 'x') + "  \n " + std::string(1488, 'y');
  ASSERT_EQ(body.size(), 2000u);
  srv.Reply("POST", "/api/render", 500, body, "text/plain");
  auto r = client.Render({}, "s", "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "预览失败（HTTP 500）：" + std::string(506, 'x'));

  // The cut to 512 bytes comes before the trimming.
  EXPECT_EQ(ReadErrBody(std::string(600, 'z')), std::string(512, 'z'));
  // The cut may split a character: its first byte stays.
  EXPECT_EQ(ReadErrBody(std::string(511, 'a') + "中文"), std::string(511, 'a') + "\xE4");
  // The ASCII white space, vertical tab and form feed included, trims to nothing.
  EXPECT_EQ(ReadErrBody(" \r\n\t\v\f"), "");

  // Unicode white space is trimmed too; a stray byte is not white space.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\u3000服务暂不可用\u3000\n", "服务暂不可用"}, {"\xC2\xA0\xC2\x85 a b\u2028\u205F", "a b"},
      {"\u200B x \u200B", "\u200B x \u200B"},  // a zero-width space is not white space
      {"\xA0 x \xE3\x80", "\xA0 x \xE3\x80"},         {"\u3000\u2003", ""},
  };
  // U+3000, U+00A0, U+0085, U+2028, U+205F and U+2003 are trimmed at both ends, but U+200B is
  // kept. A lone 0xA0 byte and an incomplete three-byte sequence are also kept because they are
  // not valid characters.
  for (const auto& c : cases) EXPECT_EQ(ReadErrBody(c.in), c.want) << c.in;

  // The same Unicode trimming applies to the excerpt of a real error reply.
  srv.Reply("POST", "/api/render", 503, "\u3000维护中\u3000", "text/plain");
  r = client.Render({}, "s", "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "预览失败（HTTP 503）：维护中");
}

// Each decoder reads only the first JSON value and ignores everything after it. Member names are
// matched by Unicode case folding, so "TOKEN" and "userName" match. A successful Login stores the
// decoded token in the config.
TEST(EditorClient, RepliesAreReadUpToTheirFirstValue) {
  FakeServer srv;
  auto cfg = Cfg(srv.URL());
  cfg->Fields().Username = "u";
  const Client client(cfg);

  // Login: member names in any letter case; what follows the value ignored.
  srv.Reply("POST", "/api/login", 200,
            R"({"TOKEN":"abc","TokenType":"Bearer","EXPIRESAT":1700000000,"userName":"t:u",)"
            R"("extra":{"x":[1]}} {"token":"second"} trailing)");
  auto l = client.Login({}, "", "", "");
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->token, "abc");
  EXPECT_EQ(l->tokenType, "Bearer");
  EXPECT_EQ(l->expiresAt, 1700000000);
  EXPECT_EQ(l->username, "t:u");
  EXPECT_EQ(cfg->Token(), "abc");

  // The long s and the Kelvin sign are case forms of s and k; é is not e.
  srv.Reply("POST", "/api/login", 200,
            "{\"to\u212Aen\":\"k1\",\"u\u017Fername\":\"s1\",\"expirésAt\":5}");
  l = client.Login({}, "", "", "");
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->token, "k1");
  EXPECT_EQ(l->username, "s1");
  // "expirésAt" matches no member, so expiresAt keeps its default of 0.
  EXPECT_EQ(l->expiresAt, 0);

  srv.Reply("POST", "/api/render", 200, "\n {\"Html\":\"<b>}{</b>\",\"ERROR\":\"warn\"}garbage");
  auto r = client.Render({}, "s", "", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->html, "<b>}{</b>");
  EXPECT_EQ(r->error, "warn");  // a warning in a 200 reply is still a success

  // The string value contains a quote and a closing brace, so the end of the value must be found
  // with strings taken into account rather than by counting brackets alone.
  const std::string pretty =
      "{\n    \"elements\": [\n        {\"name\": \"a\\\"}\"}\n    ],\n"
      "    \"filters\": {}\n}";
  struct Case {
    std::string body, want;
  } cases[] = {
      {pretty, pretty},
      {"\r\n\t " + pretty + "\n", pretty},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {"[1, [2, {\"]\": 3}]] [4]", "[1, [2, {\"]\": 3}]]"},
      {"123 456", "123"},
      {"-1.5e+3,", "-1.5e+3"},
      {"\"s\\\"x\" \"t\"", "\"s\\\"x\""},
      {"true false", "true"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    srv.Reply("GET", "/api/config", 200, c.body);
    auto got = client.ConfigJSON({});
    ASSERT_TRUE(got) << got.error().message;
    // ConfigJSON returns the exact text of the first value with its original spacing. Only the
    // white space around it is dropped, and a number ends at the first character that cannot
    // continue it, such as the comma after -1.5e+3.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EditorClient, BytesThatAreNotUTF8ReadAsReplacementCharacters) {
  FakeServer srv;
  auto cfg = Cfg(srv.URL());
  cfg->Fields().Username = "u";
  const Client client(cfg);

  // Each invalid byte here decodes as one U+FFFD, so the cut sequence "\xe4\xb8" gives two
  // replacement characters and so does the overlong "\xc0\xaf".
  srv.Reply("POST", "/api/login", 200, "{\"token\":\"ab\xff\",\"username\":\"\xe4\xb8\"}");
  auto l = client.Login({}, "", "", "");
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->token, "ab\uFFFD");
  EXPECT_EQ(l->username, "\uFFFD\uFFFD");

  srv.Reply("POST", "/api/render", 200, "{\"html\":\"<p>\xc0\xaf</p>\",\"error\":\"\xff\"}");
  auto r = client.Render({}, "s", "", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->html, "<p>\uFFFD\uFFFD</p>");
  EXPECT_EQ(r->error, "\uFFFD");

  // The config text keeps the server's own bytes.
  srv.Reply("GET", "/api/config", 200, "{\"name\":\"GBK \xd6\xd0\"} {}");
  auto c = client.ConfigJSON({});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, "{\"name\":\"GBK \xd6\xd0\"}");
}

// Login stores the server, user and password it is given before it checks them, so a call that
// fails still leaves them in the config. The editor prefix keeps its "/".
TEST(EditorClient, LoginStoresOverridesBeforeItCanFail) {
  FakeServer srv;
  srv.Reply("POST", "/api/login", 200, R"({"token":"t1"})");

  // A new server and no user name: the server stays stored.
  auto cfg = Cfg("");
  const Client client(cfg);
  // The server is stored exactly as given, with its trailing slash.
  auto r = client.Login({}, srv.URL() + "/", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "缺少登录账号（username）");
  EXPECT_EQ(cfg->Get().ServerURL, srv.URL() + "/");
  EXPECT_EQ(cfg->Get().EditorPath, "/");
  EXPECT_TRUE(srv.Requests().empty());

  // A user name alone keeps the stored password.
  cfg->Fields().Password = "secret";
  r = client.Login({}, "", "t:admin", "");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(cfg->Get().Username, "t:admin");
  // Only the user name was given, so the password comes from the config.
  EXPECT_EQ(srv.Requests().at(0).body, R"({"username":"t:admin","password":"secret"})");

  // Credentials given with no server configured are stored all the same.
  auto bare = Cfg("");
  auto e = Client(bare).Login({}, "", "me", "pw");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message,
            "未配置业务服务器地址，请先调用 configure 或 login 提供 server 参数");
  EXPECT_EQ(bare->Get().Username, "me");
  EXPECT_EQ(bare->Get().Password, "pw");
}

// An address of only slashes is empty once they are trimmed, so all four calls fail with the
// configuration message and never open a connection.
TEST(EditorClient, NoServerFailsBeforeAnyRequest) {
  auto cfg = Cfg("///");
  cfg->Fields().Username = "u";
  for (const auto& m : CallAll(Client(cfg))) {
    EXPECT_EQ(m, "未配置业务服务器地址，请先调用 configure 或 login 提供 server 参数");
  }
}

TEST(EditorClient, TransportFailuresComeBackUnchanged) {
  FakeServer srv;
  // The first case is a hanging reply that trips the 300 ms limit. The second is a success body
  // cut short, which fails in transport, and the third is a 500 body cut short. Port 1 gives a
  // refused connection.
  srv.On("POST", "/api/render", [](const Recorded&) { return Answer{.hang = true}; });
  srv.On("GET", "/api/config", [](const Recorded&) {
    return Answer{.body = "{\"elements\": [" + std::string(5000, ' ') + "]}", .closeMidBody = true};
  });
  srv.On("POST", "/api/upload", [](const Recorded&) {
    return Answer{.status = 500, .body = std::string(5000, 'e'), .closeMidBody = true};
  });
  // The second argument is the request time-out.
  const Client client(Cfg(srv.URL()), std::chrono::milliseconds(300));

  auto r = client.Render({}, "s", "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message,
              StartsWith("POST " + srv.URL() + "/api/render: Operation timed out after "));

  auto c = client.ConfigJSON({});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message, StartsWith("GET " + srv.URL() + "/api/config: "));

  // An error body cut short: the excerpt needs only its start.
  auto u = client.Upload({}, "a.tpl", "", "x");
  ASSERT_FALSE(u);
  // The first 512 bytes arrive before the cut, so the status failure with its excerpt is reported
  // rather than the transport error.
  EXPECT_EQ(u.error().message, "上传失败（HTTP 500）：" + std::string(512, 'e'));

  auto refused = Client(Cfg("http://127.0.0.1:1")).ConfigJSON({});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, StartsWith("GET http://127.0.0.1:1/api/config: "));
}

TEST(EditorClient, CancellationAbortsAtOnce) {
  FakeServer srv;
  srv.On("POST", "/api/render", [](const Recorded&) { return Answer{.hang = true}; });
  const Client client(Cfg(srv.URL()));
  const CancelToken token = CancelToken::Make();
  Result<RenderResponse> got;
  // The call runs on its own thread so that the main thread can cancel once the server has
  // recorded the request.
  std::thread call([&] { got = client.Render(token, "s", "", std::nullopt); });
  ASSERT_TRUE(srv.WaitForRequests(1));
  token.Cancel();
  call.join();  // the 30-second time-out would fail the suite's time limit
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "POST " + srv.URL() + "/api/render: context canceled");
}

TEST(EditorWire, FirstValueAndBaseName) {
  // FirstValue returns the text of the first complete JSON value after leading white space, or
  // nothing when there is none. "0123" yields "0" because a leading zero ends the number.
  EXPECT_EQ(*FirstValue(" {\"a\":\"}\"} x"), "{\"a\":\"}\"}");
  EXPECT_EQ(*FirstValue("0123"), "0");
  // Every input here fails: blank text, a stray closer, mismatched brackets, an object member
  // without a value, a truncated literal, and a minus sign or fraction with no digits.
  for (const std::string bad : {"", " ", "}", "[1}", "{\"a\"}", "tru", "-", "1.x"}) {
    EXPECT_FALSE(FirstValue(bad)) << bad;
  }
  // Arrays nested 1001 deep are refused even though the brackets balance.
  EXPECT_FALSE(FirstValue(std::string(1001, '[') + std::string(1001, ']')));

  struct Case {
    std::string in, want;
  } cases[] = {{"/partials/a.tpl", "a.tpl"}, {"/dir/", "dir"}, {"a", "a"}, {"///", "/"}, {"", "."},
               {"a\\b.tpl", "a\\b.tpl"}};
  // BaseName takes the last element after trailing slashes are removed. "///" gives "/", the empty
  // string gives ".", and a backslash is not a separator.
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korvi::editor

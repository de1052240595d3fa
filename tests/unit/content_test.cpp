// The content service transport against a fake business server: URLs,
// queries, headers and bodies on the wire; the reading of the API envelope
// and its failure texts; the text result of a payload; concurrent and
// cancelled calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "content/client.h"
#include "content_fixture.h"

namespace korvi::content {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using ContentRequest = ContentFixture;

// Every suffix of zero, one or three slashes must produce the same request path, so the client
// strips all trailing slashes from the server address before appending the /api/tenant/v1 base and
// the route.
TEST_F(ContentRequest, TrailingSlashesOfTheAddressAreDropped) {
  Data("GET", "/tags", "[]");
  for (const std::string suffix : {"", "/", "///"}) {
    cfg->Fields().ServerURL = srv.URL() + suffix;
    // Out gives a success as its result text and a failure as "ERR " plus the message, so a plain
    // "[]" here means the call succeeded.
    EXPECT_EQ(Out(cli.DoRequest({}, "GET", "/tags")), "[]") << suffix;
  }
  EXPECT_THAT(Lines(), ElementsAre("GET /api/tenant/v1/tags", "GET /api/tenant/v1/tags",
                                   "GET /api/tenant/v1/tags"));
}

// The expected query is sorted by the byte order of the names, so "Z" comes before the lowercase
// names and the UTF-8 name comes last. A space becomes "+", while "&", "/", "?", "#" and "+" are
// percent-escaped. An empty value still writes "Z=".
TEST_F(ContentRequest, QueryIsSortedByNameAndFormEscaped) {
  Data("GET", "/contents", "{}");
  ASSERT_TRUE(cli.DoRequest(
      {}, "GET", "/contents",
      {{"page", "2"}, {"keyword", "a b&c"}, {"cate_id", "7"}, {"名", "值/?#+"}, {"Z", ""}}));
  // An empty query map adds no "?" to the path.
  ASSERT_TRUE(cli.DoRequest({}, "GET", "/contents", {}));
  EXPECT_THAT(Lines(),
              ElementsAre("GET /api/tenant/v1/contents?Z=&cate_id=7&keyword=a+b%26c&page=2&"
                          "%E5%90%8D=%E5%80%BC%2F%3F%23%2B",
                          "GET /api/tenant/v1/contents"));
}

TEST_F(ContentRequest, HeadersFollowTheBodyAndTheStoredToken) {
  Data("GET", "/tags", "[]");
  Data("POST", "/tags", "{}");
  Data("DELETE", "/contents/1", "null");
  json::Ordered body = {{"name", "新<闻>"}, {"slug", "n"}};

  ASSERT_TRUE(cli.DoRequest({}, "GET", "/tags"));
  ASSERT_TRUE(cli.DoRequest({}, "POST", "/tags", {}, body));
  // The token is read at each request, so storing it changes the later calls only, and the first
  // two requests stay without Authorization.
  cfg->SetToken("tok-1");
  ASSERT_TRUE(cli.DoRequest({}, "GET", "/tags"));
  ASSERT_TRUE(cli.DoRequest({}, "POST", "/tags", {}, body));
  ASSERT_TRUE(cli.DoRequest({}, "DELETE", "/contents/1"));

  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  struct Want {
    bool contentType;
    std::string auth;
    std::string body;
  };
  // Each row matches one request in the order it was sent: two calls before the token and three
  // after it.
  const Want want[] = {{false, "", ""},
                       {true, "", R"({"name":"新\u003c闻\u003e","slug":"n"})"},
                       {false, "Bearer tok-1", ""},
                       {true, "Bearer tok-1", R"({"name":"新\u003c闻\u003e","slug":"n"})"},
                       {false, "Bearer tok-1", ""}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].HasHeader("content-type"), want[i].contentType);
    EXPECT_EQ(reqs[i].Header("content-type"), want[i].contentType ? "application/json" : "");
    EXPECT_EQ(reqs[i].HasHeader("authorization"), !want[i].auth.empty());
    EXPECT_EQ(reqs[i].Header("authorization"), want[i].auth);
    EXPECT_EQ(reqs[i].body, want[i].body);
  }
}

// A blank address counts as missing, and the ideographic space counts as blank too. ListTags then
// fails with the fixed configuration text before it opens any connection.
TEST_F(ContentRequest, MissingServerAddressSendsNothing) {
  for (const std::string addr : {"", "   ", "\t\n", "\xE3\x80\x80"}) {  // U+3000 too
    cfg->Fields().ServerURL = addr;
    EXPECT_EQ(Out(cli.ListTags(ctx, {})), "ERR 未配置业务服务器地址（serverUrl / -server）");
  }
  EXPECT_THAT(srv.Requests(), IsEmpty());
}

TEST_F(ContentRequest, TransportFailuresComeBackUnchanged) {
  // A FakeServer that is built and destroyed in the inner scope leaves a port that nothing listens
  // on, which gives a refused connection.
  int closedPort = 0;
  {
    fake::FakeServer gone;
    closedPort = gone.Port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort);
  const std::string noScheme = "127.0.0.1:" + std::to_string(srv.Port());
  // Both addresses fail in transport, the one without a scheme included. The message is "METHOD
  // full-URL: " followed by the library's own text, and neither request reaches srv.
  for (const std::string& addr : {refused, noScheme}) {
    cfg->Fields().ServerURL = addr;
    auto r = cli.ListTags(ctx, {});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith("GET " + addr + "/api/tenant/v1/tags: "));
  }
  EXPECT_THAT(srv.Requests(), IsEmpty());
}

struct EnvelopeCase {
  int status;
  std::string body;
  std::string want;  // result text, or "ERR " and the message
};

TEST_F(ContentRequest, EnvelopeIsReadAndItsFailuresReported) {
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  // With status 200, a code that is absent, null or integer 0 (including -0) yields the data, and
  // a missing or null data yields null. Any other integer code within int64 gives a business error
  // with the message. Names are matched without regard to letter case, and that matching includes
  // Unicode folds such as the long s. The last duplicate wins, so a later "code" that is not an
  // integer spoils an earlier valid one. A fractional, exponent, string or boolean code, or one
  // beyond int64, is a parse failure. Any status other than 200 fails with the envelope's message.
  const EnvelopeCase cases[] = {
      // Success: data re-indented; missing or null data gives null.
      {200, R"({"code":0,"message":"ok","data":{"b":1,"a":"x<y"}})",
       "{\n  \"a\": \"x\\u003cy\",\n  \"b\": 1\n}"},
      {200, R"({"code":0})", "null"},
      {200, R"({"code":0,"data":null})", "null"},
      {200, "null", "null"},
      {200, R"({"code":null,"message":null,"data":1})", "1"},
      {200, " \n{\"data\":\"no code\"}\t ", "\"no code\""},
      // Names without regard to letter case; the last one wins.
      {200, R"({"CODE":5,"Message":"大写"})", "ERR 业务错误 5：大写"},
      {200, R"({"code":1,"Code":0,"data":2})", "2"},
      {200, R"({"message":"a","MESSAGE":"b","code":2})", "ERR 业务错误 2：b"},
      {200, R"({"code":0,"data":{"a":1},"DATA":[2]})", "[\n  2\n]"},
      {200, R"({"\u0063ode":4,"meſſage":"long s"})", "ERR 业务错误 4：long s"},
      {200, R"({"code":-0,"data":-0})", "-0"},
      {200, R"({"code":0,"data":{"code":1,"a":[-0,{"b":-0}]},"x\ud800":1})",
       "{\n  \"a\": [\n    -0,\n    {\n      \"b\": -0\n    }\n  ],\n  \"code\": 1\n}"},
      {200, R"({"code":-0.0})", R"(ERR 业务响应解析失败（HTTP 200）: {"code":-0.0})"},
      {200, R"({"code":-9223372036854775808,"message":"min"})",
       "ERR 业务错误 -9223372036854775808：min"},
      {200, R"({"code":7,"message":"禁止","data":{"x":1}})", "ERR 业务错误 7：禁止"},
      // Any status but 200 fails with the envelope's message, whatever the code.
      {404, R"({"code":0,"message":"没有"})", "ERR 请求失败（HTTP 404）：没有"},
      {500, R"({"code":3,"message":"坏了"})", "ERR 请求失败（HTTP 500）：坏了"},
      {201, R"({"code":0,"data":{"id":"1"}})", "ERR 请求失败（HTTP 201）："},
      {403, "null", "ERR 请求失败（HTTP 403）："},
      // Bodies that are no envelope: the status and the trimmed body text.
      {502, "\n  " + html + "\r\n", "ERR 业务响应解析失败（HTTP 502）: " + html},
      {200, "", "ERR 业务响应解析失败（HTTP 200）: "},
      {200, "  \n", "ERR 业务响应解析失败（HTTP 200）: "},
      {200, R"({"code":0} {"code":0})",
       R"(ERR 业务响应解析失败（HTTP 200）: {"code":0} {"code":0})"},
      {200, R"({"code":0,"data":)", R"(ERR 业务响应解析失败（HTTP 200）: {"code":0,"data":)"},
      {200, R"({"code":"5"})", R"(ERR 业务响应解析失败（HTTP 200）: {"code":"5"})"},
      {200, R"({"code":1.5})", R"(ERR 业务响应解析失败（HTTP 200）: {"code":1.5})"},
      {200, R"({"code":1e2})", R"(ERR 业务响应解析失败（HTTP 200）: {"code":1e2})"},
      {200, R"({"code":0.0})", R"(ERR 业务响应解析失败（HTTP 200）: {"code":0.0})"},
      {200, R"({"code":9223372036854775808})",
       R"(ERR 业务响应解析失败（HTTP 200）: {"code":9223372036854775808})"},
      {200, R"({"code":true})", R"(ERR 业务响应解析失败（HTTP 200）: {"code":true})"},
      {200, R"({"code":0,"code":"x"})",
       R"(ERR 业务响应解析失败（HTTP 200）: {"code":0,"code":"x"})"},
      {200, R"({"code":0,"message":5})",
       R"(ERR 业务响应解析失败（HTTP 200）: {"code":0,"message":5})"},
      {200, R"([{"code":0}])", R"(ERR 业务响应解析失败（HTTP 200）: [{"code":0}])"},
      {200, R"("ok")", R"(ERR 业务响应解析失败（HTTP 200）: "ok")"},
      {200, "0", "ERR 业务响应解析失败（HTTP 200）: 0"},
      {404, "Not Found", "ERR 业务响应解析失败（HTTP 404）: Not Found"},
  };
  for (const EnvelopeCase& c : cases) {
    // Each case replaces the reply on the same route, so the loop sends one request per case
    // against a single route.
    srv.Reply("GET", std::string(kBase) + "/tags", c.status, c.body,
              c.body.find("<html>") != std::string::npos ? "text/html" : "application/json");
    EXPECT_EQ(Out(cli.ListTags(ctx, {})), c.want) << c.status << " " << c.body;
  }
  EXPECT_EQ(srv.Requests().size(), std::size(cases));  // never retried
}

TEST_F(ContentRequest, ResultTextSortsMembersAndWritesNumbersAsEcmaScript) {
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {R"({"z":{"y":1,"x":[{"d":true,"c":null}]},"a":[],"B":{}})",
       "{\n  \"B\": {},\n  \"a\": [],\n  \"z\": {\n    \"x\": [\n      {\n        \"c\": null,\n"
       "        \"d\": true\n      }\n    ],\n    \"y\": 1\n  }\n}"},
      {R"([1.50, 1e21, 9007199254740993, -0, 20, -0.0, 1E-7, 100000000000000000000, -1.25e-3])",
       "[\n  1.5,\n  1e+21,\n  9007199254740992,\n  -0,\n  20,\n  -0,\n  1e-7,\n"
       "  100000000000000000000,\n  -0.00125\n]"},
      {R"({"k":"a&b>c<d\u2028e\u2029中文\u00e9"})",
       "{\n  \"k\": \"a\\u0026b\\u003ec\\u003cd\\u2028e\\u2029中文é\"\n}"},
      {R"({"dup":1,"dup":2})", "{\n  \"dup\": 2\n}"},
      {R"({"é":1,"z":2,"Z":3})", "{\n  \"Z\": 3,\n  \"z\": 2,\n  \"é\": 1\n}"},
      {R"("just text")", "\"just text\""},
      {"false", "false"},
  };
  for (const auto& c : cases) {
    Data("GET", "/tags", c.data);
    EXPECT_EQ(Out(cli.ListTags(ctx, {})), c.want) << c.data;
  }
}

TEST_F(ContentRequest, ReplyIsCutAtEightMiB) {
  // The limit is 8 MiB, that is 8 × 1024 × 1024 bytes.
  const std::size_t limit = 8388608;
  const std::string head = R"({"code":0,"data":")";
  // The lambda builds an envelope of exactly total bytes: the 18-byte head, then total − 20 x's,
  // then the 2-byte closing `"}`. At the limit that is 8388588 x's.
  auto envelopeOf = [&](std::size_t total) {
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  // Exactly 8 MiB: read whole.
  srv.Reply("GET", std::string(kBase) + "/tags", 200, envelopeOf(limit));
  // On success DoRequest yields a pointer-like handle to the envelope's data value, which here is
  // the long string.
  auto whole = cli.DoRequest({}, "GET", "/tags");
  ASSERT_TRUE(whole) << whole.error().message.substr(0, 200);
  ASSERT_TRUE(*whole && (*whole)->is_string());
  EXPECT_EQ((*whole)->get_ref<const std::string&>(), std::string(limit - head.size() - 2, 'x'));

  // One byte more: the cut text is no envelope, and the message holds it all.
  const std::string big = envelopeOf(limit + 1);
  srv.Reply("GET", std::string(kBase) + "/tags", 200, big);
  auto cut = cli.DoRequest({}, "GET", "/tags");
  ASSERT_FALSE(cut);
  // The reader keeps only the first limit bytes, which drops the closing brace. The failure
  // message carries that whole cut text and has no "ERR " because Out is not applied here.
  EXPECT_EQ(cut.error().message, "业务响应解析失败（HTTP 200）: " + big.substr(0, limit));
}

TEST_F(ContentRequest, SlowReplyDoesNotHoldUpOtherCalls) {
  // The hanging answer holds the category-tree request open until Release. ListTags on the same
  // client must finish in the meantime, so the client must not serialise calls across the network
  // wait.
  srv.On("GET", std::string(kBase) + "/cates/tree", [](const fake::Recorded&) {
    return fake::Answer{.body = R"({"code":0,"data":[]})", .hang = true};
  });
  Data("GET", "/tags", R"([{"id":"1"}])");

  std::atomic<bool> slowDone{false};
  // The result starts as a failure, so a thread that never assigns it shows "not run" instead of a
  // default value.
  Result<mcp::ToolResult> slow = Fail("not run");
  std::thread t([&] {
    slow = cli.ListCates(ctx, {});
    slowDone = true;
  });
  // Waiting until the server has recorded the slow request makes sure ListTags really overlaps it.
  ASSERT_TRUE(srv.WaitForRequests(1));
  EXPECT_EQ(Out(cli.ListTags(ctx, {})), "[\n  {\n    \"id\": \"1\"\n  }\n]");
  EXPECT_FALSE(slowDone);  // still waiting for its reply
  // Release frees the held reply. Without it, join would block for as long as the client keeps
  // waiting for the slow reply.
  srv.Release();
  t.join();
  EXPECT_EQ(Out(slow), "[]");
}

// Cancelling while the server holds the reply makes ListTags return with the usual "METHOD URL: "
// prefix followed by "context canceled", without waiting for any reply.
TEST_F(ContentRequest, CancelledCallAbandonsTheRequest) {
  srv.On("GET", std::string(kBase) + "/tags",
         [](const fake::Recorded&) { return fake::Answer{.body = R"({"code":0})", .hang = true}; });
  mcp::CallContext cancellable{CancelToken::Make(), {}};
  Result<mcp::ToolResult> r = Fail("not run");
  std::thread t([&] { r = cli.ListTags(cancellable, {}); });
  ASSERT_TRUE(srv.WaitForRequests(1));
  // The request must already be on the wire when the token is cancelled, which WaitForRequests
  // ensures.
  cancellable.cancel.Cancel();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "GET " + srv.URL() + "/api/tenant/v1/tags: context canceled");
  // Release after join lets the server's held handler finish once the client has gone.
  srv.Release();
}

// JsonResult turns an empty string into a single "null" text that is not flagged as an error.
// Malformed input fails with the JSON reader's own "parse error" message.
TEST(ContentJsonResult, EmptyDataIsNullAndBadDataTheReadersError) {
  auto empty = JsonResult("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->texts, std::vector<std::string>{"null"});
  EXPECT_FALSE(empty->isError);
  auto bad = JsonResult("{");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, StartsWith("parse error"));
}

}  // namespace
}  // namespace korvi::content

// Hostile requests: integers that do not fit the columns, body lengths that
// are no number of bytes, deeply nested render data and record fields, and
// renders that would run for minutes.

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "content.h"
#include "harness.h"
#include "seed.h"

namespace korvi::dev::testing {
namespace {

// Adds nothing to Harness: the hostile-request tests share its server, database and helpers under
// a fixture name of their own.
class DevHostile : public Harness {};

// 9223372036854775808 is one past the largest signed 64-bit integer and 18446744073709551615 is
// the largest unsigned one, so both fit an unsigned 64-bit parse but not a signed column; each
// body goes out by POST and by PUT and must be refused with the field's name in the message.
TEST_F(DevHostile, IntegersBeyondSixtyFourBitsAreRefused) {
  const std::string token = AcmeToken();
  // This record is the PUT target of every case; reading it back at the end shows the refused
  // updates left its title and its sort of 3 unchanged.
  const std::string id = CreateContent(token, json{{"title", "kept"}, {"sort", 3}});
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"title":"x","sort":9223372036854775808})", "sort is out of range"},
      {R"({"title":"x","sort":18446744073709551615})", "sort is out of range"},
      {R"({"title":"x","published_at":9223372036854775808})", "published_at is out of range"},
  };
  for (const auto& c : cases) {
    // The first path is wrapped in std::string so that both pairs deduce the same std::pair<const
    // char*, std::string> for the braced list; the second path already is a std::string, built by
    // concatenation.
    for (const auto& [method, path] : {std::pair{"POST", std::string("/api/tenant/v1/contents")},
                                       std::pair{"PUT", "/api/tenant/v1/contents/" + id}}) {
      Reply r = Call(method, path, token, c.body);
      EXPECT_EQ(r.status, 400) << method << " " << c.body;
      EXPECT_EQ(r.body, (json{{"code", 400}, {"message", c.message}})) << method << " " << c.body;
    }
  }
  // The edges that fit are stored as sent.
  const std::string max = CreateContent(
      token, json::parse(R"({"title":"m","sort":9223372036854775807,"published_at":0})"));
  json kept = Call("GET", "/api/tenant/v1/contents/" + max, token).body["data"];
  // 9223372036854775807 is the largest signed 64-bit value; the LL literal makes the JSON
  // comparison integer against integer.
  EXPECT_EQ(kept["sort"], 9223372036854775807LL);
  json first = Call("GET", "/api/tenant/v1/contents/" + id, token).body["data"];
  EXPECT_EQ(first["title"], "kept");
  EXPECT_EQ(first["sort"], 3);
}

TEST_F(DevHostile, ContentLengthThatIsNoNumberOfBytesIsABadRequest) {
  // The server answers once it gives up waiting for the body, so every
  // request is sent first and the answers are collected after.
  const std::string lengths[] = {"-1", "-9223372036854775808", " -5", "99999999999"};
  // One socket per length, pushed in the order of lengths, so fds[i] carries the answer for
  // lengths[i]. Each request announces its length but sends only the two bytes "{}".
  std::vector<int> fds;
  for (const std::string& length : lengths)
    fds.push_back(SendRaw(port,
                          "POST /api/login HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                          "Content-Length: " +
                              length + "\r\n\r\n{}"));
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const std::string reply = AnswerRaw(fds[i]);
    // 99999999999 is a well-formed length, just far above what the server takes, so it draws 413
    // rather than the 400 for a malformed one.
    if (lengths[i] == "99999999999") {  // too large is still too large
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
      continue;
    }
    // The negative values, the smallest 64-bit integer and " -5" with a space before its sign all
    // count as malformed; the raw reply holds the status line and headers too, so the JSON body is
    // looked for as a substring.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << lengths[i] << ": " << reply;
    EXPECT_NE(reply.find(R"({"code":400,"message":"invalid Content-Length"})"), std::string::npos)
        << reply;
  }
}

TEST_F(DevHostile, RenderDataNestedDeeperThanFourHundredLevelsIsRefused) {
  const std::string token = AcmeToken();
  // The request is built as text, so the test never holds the deeply nested value as a json tree;
  // {{#a}} prints a unescaped.
  auto body = [](int levels) {
    return R"({"source":"{{#a}}","data":{"a":)" + std::string(levels, '[') + "7" +
           std::string(levels, ']') + "}}";
  };
  // The data object counts as the first level, so 400 brackets make 401 levels, the shallowest
  // refused; 100000 shows that a far deeper value draws the same message.
  for (int levels : {400, 100000}) {
    Reply r = Call("POST", "/api/render", token, body(levels));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (json{{"code", 400}, {"message", "data nests deeper than 400 levels"}}));
  }
  Reply ok = Call("POST", "/api/render", token, body(399));
  ASSERT_EQ(ok.status, 200);
  // 399 brackets plus the data object make exactly 400 levels, the deepest accepted, and the raw
  // print gives back the brackets with no spaces.
  EXPECT_EQ(ok.body["html"], std::string(399, '[') + "7" + std::string(399, ']'));
  EXPECT_EQ(ok.body["error"], "");
}

// Fields `levels` deep, the object counting as one: {"a":[[...[7]...]]}.
std::string DeepFields(int levels) {
  // Needs levels >= 1. For levels 3 it returns {"a":[[7]]}: the object and two arrays.
  return R"({"a":)" + std::string(levels - 1, '[') + "7" + std::string(levels - 1, ']') + "}";
}

TEST_F(DevHostile, RecordFieldsNestedDeeperThanFourHundredLevelsAreRefused) {
  const std::string token = AcmeToken();
  const std::string id = CreateContent(token, json{{"title", "kept"}});
  for (int levels : {401, 100000}) {
    for (const auto& [method, path] : {std::pair{"POST", std::string("/api/tenant/v1/contents")},
                                       std::pair{"PUT", "/api/tenant/v1/contents/" + id}}) {
      // fields is sent as a JSON string holding the text, so the server parses that text and
      // measures its depth; DeepFields(401) is the object plus 400 arrays, the shallowest refused.
      Reply r = Call(method, path, token, json{{"title", "deep"}, {"fields", DeepFields(levels)}});
      EXPECT_EQ(r.status, 400) << method << " " << levels;
      EXPECT_EQ(r.body.value("message", ""), "fields nests deeper than 400 levels")
          << method << " " << levels;
    }
  }
  // The four refused requests stored nothing and changed nothing: the store still lists only the
  // first record, still titled "kept".
  json list = Call("GET", "/api/tenant/v1/contents", token).body["data"];
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["list"][0]["title"], "kept");
  // As deep as the store takes, a record renders whole.
  const std::string deepest =
      CreateContent(token, json{{"title", "deepest"}, {"fields", DeepFields(400)}});
  Reply shown =
      Call("POST", "/api/render", token,
           json{{"source", "<article data-id=\"" + deepest + "\">{{#fields}}</article>"}});
  // Compared with == rather than EXPECT_EQ so that a failure prints at most 200 bytes of the reply
  // instead of the deep text.
  EXPECT_TRUE(shown.body["html"] == DeepFields(400)) << shown.raw.substr(0, 200);
  EXPECT_EQ(shown.body["error"], "");
}

// A database written before fields were bounded may hold deeper ones: they
// are read without recursion, and the elements that would show them warn.
TEST_F(DevHostile, DeepRecordsAlreadyStoredReadAndRenderWithoutRecursion) {
  const std::string token = AcmeToken();
  // The record is written through db directly, which accepts fields 100000 levels deep where the
  // API refuses them, to put such a record in the store.
  ASSERT_TRUE(SeedDemo(*db, "acme", now.load()));
  auto tree = db->CateTree("acme");
  ASSERT_TRUE(tree);
  ContentInput in;
  in.title = "deep";
  in.status = "published";
  in.fields = DeepFields(100000);
  // The record is filed under the seeded category whose slug is "news"; its id arrives as a string
  // and is parsed with std::stoll, and the assertion below fails if no category matched.
  for (const auto& cate : *tree) {
    if (cate["slug"] == "news") in.cateIds = {std::stoll(cate["id"].get<std::string>())};
  }
  ASSERT_EQ(in.cateIds.size(), 1u);
  in.primaryCate = in.cateIds[0];
  auto stored = db->CreateContent("acme", in, now.load());
  ASSERT_TRUE(stored);
  const std::string id = (*stored)["id"];

  Reply got = Call("GET", "/api/tenant/v1/contents/" + id, token);
  EXPECT_EQ(got.status, 200);
  // The API returns the stored text whole; == keeps a failure from printing 200005 characters.
  EXPECT_TRUE(got.body["data"]["fields"] == in.fields);
  const struct {
    std::string source, error;
  } cases[] = {
      {"<article data-id=\"" + id + "\">{{#fields}}{{fields == fields}}</article>",
       "line 1: <article>: data nests deeper than 400 levels"},
      {"<article-list data-cate=\"news\">{{#item.fields}}</article-list>",
       "line 1: <article-list>: data nests deeper than 400 levels"},
  };
  // Both elements refuse the record: the request still answers 200, the warning names the line and
  // the element, and the page is left empty.
  for (const auto& c : cases) {
    Reply r = Call("POST", "/api/render", token, json{{"source", c.source}});
    EXPECT_EQ(r.status, 200) << c.source;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.source;
    EXPECT_TRUE(r.body["html"] == "") << r.raw.size();
  }
  // The detail page holds the fields as their text.
  auto pushed = NewClient()->Post(
      "/api/upload", {{"Authorization", "Bearer " + token}},
      httplib::MultipartFormDataItems{{"path", "/content.tpl", "", ""},
                                      {"file", "<p>{{len(fields)}}</p>", "f", "text/plain"}});
  ASSERT_TRUE(pushed);
  auto page = NewClient()->Get("/site/acme/content/" + id, {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<p>" + std::to_string(in.fields.size()) + "</p>"), std::string::npos);
}

// Without the work and time caps a render could run for hours; stopping the
// server (what SIGTERM does) stops it.
class DevEndlessRender : public Harness {
 protected:
  // Lifts both caps, to the largest int64_t of steps and an hour, so only stopping the server can
  // end the render below.
  void Configure(ServerOptions& o) override {
    o.renderLimits.maxSteps = std::numeric_limits<int64_t>::max();
    o.renderLimits.maxTime = std::chrono::hours(1);
  }
};

TEST_F(DevEndlessRender, StoppingTheServerStopsARenderInProgress) {
  const std::string token = AcmeToken();
  Reply reply;
  std::thread client([&] {
    // Two nested loops over about 50000 items each: the inner body runs some 2.5 billion times,
    // far longer than the test waits.
    reply = Call("POST", "/api/render", token,
                 json{{"source",
                       "{{each split(repeat(\"a,\", 50000), \",\") as x}}"
                       "{{each split(repeat(\"a,\", 50000), \",\") as y}}{{/each}}{{/each}}"}});
  });
  // The pause gives the request time to reach the renderer, so Stop has a render in progress to
  // cut; the reply is still a 200 whose error carries the stop message.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server->Stop();
  client.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["error"], "line 1: render stopped: the server is stopping");
}

}  // namespace
}  // namespace korvi::dev::testing

// Content record tools against a fake business server: list queries, detail
// paths, request bodies of create and update, argument checks before any
// request, and ids that must stay inside their one path segment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/client.h"
#include "content_fixture.h"

namespace korvi::content {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty body adds nothing, not even the separating space, so bodiless requests such as DELETE
// read as method and path only.
std::vector<std::string> Bodies(const fake::FakeServer& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.Requests()) {
    out.push_back(r.method + " " + r.path + (r.body.empty() ? "" : " " + r.body));
  }
  return out;
}

// Answers POST /tags with the id 9 for every name.
void AnswerTags(fake::FakeServer& srv) {
  // This reply is fixed, so every posted name resolves to 9 whatever its text.
  srv.Reply("POST", std::string(kBase) + "/tags", 200, R"({"code":0,"data":{"id":"9"}})");
}

using ContentList = ContentFixture;

// Only set filters enter the query: empty strings, false flags, and a page or size of zero or
// below are left out. Keys come out in alphabetical order and are form-encoded, untrimmed. For
// example, keyword "a b&c" becomes a+b%26c, tag_id "t/1" becomes t%2F1, and true becomes 1.
TEST_F(ContentList, QueryHasOnlyTheGivenFilters) {
  Data("GET", "/contents", "{}");
  const struct {
    ContentListInput in;
    std::string line;
  } cases[] = {
      {{}, "GET /api/tenant/v1/contents"},
      {{.top = true, .page = 0, .size = 500}, "GET /api/tenant/v1/contents?size=500&top=1"},
      {{.page = -1, .size = -5}, "GET /api/tenant/v1/contents"},
      {{.keyword = " x ", .recommend = true},
       "GET /api/tenant/v1/contents?keyword=+x+&recommend=1"},
      {{"7", "a b&c", "draft", "t/1", true, true, 2, 20},
       "GET /api/tenant/v1/contents?cate_id=7&keyword=a+b%26c&page=2&recommend=1&size=20&"
       "status=draft&tag_id=t%2F1&top=1"},
  };
  for (const auto& c : cases) {
    srv.Clear();
    ASSERT_TRUE(cli.ListContents(ctx, c.in));
    EXPECT_THAT(Lines(), ElementsAre(c.line));
  }
}

// Each object in data.list whose id is a non-empty string gets detail_path /content/<id escaped as
// a path segment>, replacing any old value; "b 2" gives b%202. Other items, a list that is not an
// array, and data that is not an object pass through. Keys are sorted and 2.50 prints as 2.5.
TEST_F(ContentList, DetailPathsGoOnListItemsWithAStringId) {
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {R"({"total":2.50,"page":{"id":"p"},"list":[{"id":"a1","title":"<b>"},)"
       R"({"id":"b 2","detail_path":"old"},{"id":7},{"id":""},"s",null,{"x":1}]})",
       R"({
  "list": [
    {
      "detail_path": "/content/a1",
      "id": "a1",
      "title": "\u003cb\u003e"
    },
    {
      "detail_path": "/content/b%202",
      "id": "b 2"
    },
    {
      "id": 7
    },
    {
      "id": ""
    },
    "s",
    null,
    {
      "x": 1
    }
  ],
  "page": {
    "id": "p"
  },
  "total": 2.5
})"},
      {R"([{"id":"a"}])", "[\n  {\n    \"id\": \"a\"\n  }\n]"},
      {R"({"total":0,"z":1,"a":2})", "{\n  \"a\": 2,\n  \"total\": 0,\n  \"z\": 1\n}"},
      {R"({"list":{"id":"x"}})", "{\n  \"list\": {\n    \"id\": \"x\"\n  }\n}"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    Data("GET", "/contents", c.data);
    EXPECT_EQ(Out(cli.ListContents(ctx, {})), c.want) << c.data;
  }
  // An envelope with no data key prints null, just like data null.
  srv.Reply("GET", std::string(kBase) + "/contents", 200, R"({"code":0})");
  EXPECT_EQ(Out(cli.ListContents(ctx, {})), "null");
}

using ContentGet = ContentFixture;

// detail_path comes from the caller's id, untrimmed and escaped, not from the id in the reply. It
// is set at the top level of object data and also inside content when content is an object;
// non-object data is returned unchanged.
TEST_F(ContentGet, DetailPathOfTheCallersIdAtTopAndInContent) {
  const struct {
    std::string id;
    std::string data;
    std::string path;
    std::string want;
  } cases[] = {
      {"42", R"({"content":{"id":"41","t":1},"tag_ids":["1"]})", "/contents/42",
       R"({
  "content": {
    "detail_path": "/content/42",
    "id": "41",
    "t": 1
  },
  "detail_path": "/content/42",
  "tag_ids": [
    "1"
  ]
})"},
      {" 42 ", R"({"detail_path":"x"})", "/contents/%2042%20",
       "{\n  \"detail_path\": \"/content/%2042%20\"\n}"},
      {"7", R"({"content":"text"})", "/contents/7",
       "{\n  \"content\": \"text\",\n  \"detail_path\": \"/content/7\"\n}"},
      {"7", "null", "/contents/7", "null"},
      {"7", "[1.0]", "/contents/7", "[\n  1\n]"},
  };
  for (const auto& c : cases) {
    srv.Clear();
    // The wildcard route answers the detail request whatever the id.
    Data("GET", "/contents/*", c.data);
    EXPECT_EQ(Out(cli.GetContent(ctx, {c.id})), c.want) << c.id;
    EXPECT_THAT(Lines(), ElementsAre("GET /api/tenant/v1" + c.path));
  }
}

using ContentIds = ContentFixture;

// The blank check trims whitespace, yet a non-blank id is used untrimmed, as " 42 " shows. The
// valid title lets only the id fail here.
TEST_F(ContentIds, EmptyIdFailsBeforeAnyRequest) {
  for (const std::string id : {"", "  ", "\t\n"}) {
    EXPECT_EQ(Out(cli.GetContent(ctx, {id})), "ERR id 必填");
    EXPECT_EQ(Out(cli.DeleteContent(ctx, {id})), "ERR id 必填");
    EXPECT_EQ(Out(cli.UpdateContent(ctx, {id, {.title = "T"}})), "ERR id 必填");
  }
  EXPECT_THAT(srv.Requests(), IsEmpty());
}

// Each id is escaped as one path segment: '/', '?', '#', space, ';', ',', '%' and non-ASCII UTF-8
// bytes are percent-escaped, while &$+:=@~ and the segments "." and ".." pass unchanged. For
// example, "%2F" becomes %252F, so the server never sees a decoded slash.
TEST_F(ContentIds, HostileIdsStayInTheirPathSegment) {
  // The wildcards under the base answer all three methods, so each escaped path gets a reply.
  Data("GET", "/*", R"({"id":"x"})");
  Data("PUT", "/*", R"({"id":"x"})");
  Data("DELETE", "/*", "null");
  const struct {
    std::string id;
    std::string escaped;
  } cases[] = {
      {"/", "%2F"},
      {"a b", "a%20b"},
      {"?x=1", "%3Fx=1"},
      {"#frag", "%23frag"},
      {"中文", "%E4%B8%AD%E6%96%87"},
      {"../tags", "..%2Ftags"},
      {"a/../../b", "a%2F..%2F..%2Fb"},
      {"%2F", "%252F"},
      {"x;y,z&$+:=@~", "x%3By%2Cz&$+:=@~"},
      {"..", ".."},
      {".", "."},
  };
  for (const auto& c : cases) {
    srv.Clear();
    ASSERT_TRUE(cli.GetContent(ctx, {c.id})) << c.id;
    ASSERT_TRUE(cli.UpdateContent(ctx, {c.id, {.title = "T"}})) << c.id;
    ASSERT_TRUE(cli.DeleteContent(ctx, {c.id})) << c.id;
    const std::string path = "/api/tenant/v1/contents/" + c.escaped;
    EXPECT_THAT(Lines(), ElementsAre("GET " + path, "PUT " + path, "DELETE " + path)) << c.id;
  }
}

using ContentCreate = ContentFixture;

// Tag names are posted first, one per non-blank trimmed name, and then the record goes out with
// only its set fields, in the input's order. tag_ids holds the given ids plus the resolved ones
// without empties or repeats, and tag_names is sent as given. False flags and a zero sort are
// dropped, but published_at 0 is kept, and fields is sent as a JSON string.
TEST_F(ContentCreate, BodyIsTheRecordWithResolvedTagIds) {
  AnswerTags(srv);
  // The reply's keys b, a, id come back sorted as a, b, id.
  Data("POST", "/contents", R"({"id":"100","b":2,"a":1})");
  const struct {
    ContentSaveInput in;
    std::vector<std::string> bodies;
  } cases[] = {
      {{.title = "T", .tagNames = {"新闻"}},
       {R"(POST /api/tenant/v1/tags {"name":"新闻"})",
        R"(POST /api/tenant/v1/contents {"title":"T","tag_ids":["9"],"tag_names":["新闻"]})"}},
      {{.title = " T ", .isTop = false, .sort = 0},
       {R"(POST /api/tenant/v1/contents {"title":" T "})"}},
      {{.title = "T", .publishedAt = 0},
       {R"(POST /api/tenant/v1/contents {"title":"T","published_at":0})"}},
      {{.title = "T", .tagIDs = {"3", "", "3"}, .tagNames = {" 新闻 ", ""}},
       {R"(POST /api/tenant/v1/tags {"name":"新闻"})",
        R"(POST /api/tenant/v1/contents {"title":"T","tag_ids":["3","9"],"tag_names":[" 新闻 ",""]})"}},
      {{"<T>",
        "新品",
        "副",
        "摘",
        "<p>x</p>",
        "c.png",
        {"c.png", "d.png"},
        "作者",
        "来源",
        "published",
        true,
        true,
        -3,
        R"({"k":"v","n":[1]})",
        1700000000,
        {"1", "2"},
        "2",
        {"5"},
        {},
        "https://x.test/a?b=1&c=2",
        "S",
        "k1,k2",
        "D"},
       {R"(POST /api/tenant/v1/contents {"title":"\u003cT\u003e","superscript":"新品",)"
        R"("subtitle":"副","summary":"摘","body":"\u003cp\u003ex\u003c/p\u003e","cover":"c.png",)"
        R"("covers":["c.png","d.png"],"author":"作者","source":"来源","status":"published",)"
        R"("is_top":true,"is_recommend":true,"sort":-3,"fields":"{\"k\":\"v\",\"n\":[1]}",)"
        R"("published_at":1700000000,"cate_ids":["1","2"],"primary_cate":"2","tag_ids":["5"],)"
        R"("link_url":"https://x.test/a?b=1\u0026c=2","seo_title":"S","seo_keywords":"k1,k2",)"
        R"("seo_desc":"D"})"}},
  };
  for (const auto& c : cases) {
    srv.Clear();
    EXPECT_EQ(Out(cli.CreateContent(ctx, c.in)),
              "{\n  \"a\": 1,\n  \"b\": 2,\n  \"id\": \"100\"\n}");
    EXPECT_EQ(Bodies(srv), c.bodies) << c.in.title;
    // Every request, tag posts included, is sent with a JSON content type.
    for (const auto& r : srv.Requests()) EXPECT_EQ(r.Header("content-type"), "application/json");
  }
}

// The blank title is rejected before tag resolution. When a tag fails, resolution stops at the
// first name and the content POST never goes out.
TEST_F(ContentCreate, FailedChecksAndTagsSendNoContent) {
  EXPECT_EQ(Out(cli.CreateContent(ctx, {.title = " \t", .tagNames = {"x"}})), "ERR title 必填");
  EXPECT_THAT(srv.Requests(), IsEmpty());

  srv.Reply("POST", std::string(kBase) + "/tags", 200, R"({"code":0,"data":{}})");
  EXPECT_EQ(Out(cli.CreateContent(ctx, {.title = "T", .tagNames = {"a", "b"}})),
            "ERR 创建标签 a 失败: 响应缺少 id");
  EXPECT_THAT(Bodies(srv), ElementsAre(R"(POST /api/tenant/v1/tags {"name":"a"})"));
}

using ContentUpdate = ContentFixture;

// The id check runs before the title check, and both run before tag resolution, so invalid input
// sends nothing. A valid update puts the untrimmed id " 5" in the path as %205 and keeps it out of
// the body.
TEST_F(ContentUpdate, ChecksComeFirstAndTheBodyLeavesOutTheId) {
  AnswerTags(srv);
  Data("PUT", "/contents/*", R"({"id":" 5"})");
  EXPECT_EQ(Out(cli.UpdateContent(ctx, {"", {.title = ""}})), "ERR id 必填");
  EXPECT_EQ(Out(cli.UpdateContent(ctx, {"5", {.title = " ", .tagNames = {"x"}}})),
            "ERR title 必填（更新为整体覆盖，请先 get_content）");
  EXPECT_THAT(srv.Requests(), IsEmpty());

  EXPECT_EQ(Out(cli.UpdateContent(
                ctx, {" 5", {.title = "T", .fields = "{}", .tagIDs = {"1"}, .tagNames = {"x"}}})),
            "{\n  \"id\": \" 5\"\n}");
  EXPECT_THAT(Bodies(srv),
              ElementsAre(R"(POST /api/tenant/v1/tags {"name":"x"})",
                          R"(PUT /api/tenant/v1/contents/%205 {"title":"T","fields":"{}",)"
                          R"("tag_ids":["1","9"],"tag_names":["x"]})"));
}

using ContentDelete = ContentFixture;

// A success envelope without data prints null, and a non-zero code becomes a business error with
// its code and message.
TEST_F(ContentDelete, ReplyWithoutDataIsNullAndRefusalsAreReported) {
  srv.Reply("DELETE", std::string(kBase) + "/contents/8", 200, R"({"code":0})");
  srv.Reply("DELETE", std::string(kBase) + "/contents/9", 200,
            R"({"code":403,"message":"内容删除未开启"})");
  EXPECT_EQ(Out(cli.DeleteContent(ctx, {"8"})), "null");
  EXPECT_EQ(Out(cli.DeleteContent(ctx, {"9"})), "ERR 业务错误 403：内容删除未开启");
  EXPECT_THAT(Bodies(srv),
              ElementsAre("DELETE /api/tenant/v1/contents/8", "DELETE /api/tenant/v1/contents/9"));
  // DELETE carries no body, and the first delete also carries no content-type header.
  EXPECT_FALSE(srv.Requests()[0].HasHeader("content-type"));
}

}  // namespace
}  // namespace korvi::content

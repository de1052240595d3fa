// Category and tag tools against a fake business server: category fields by
// id or slug, the slug search over the category tree, tag creation and the
// resolution of tag names to ids.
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
using ::testing::StartsWith;

// In this tree, slug news appears twice: as the child of the first node (id 7) and as the second
// top-level node (id 2). A search that checks each node, then its children, then later siblings
// must return 7, not 2.
constexpr const char* kTree =
    R"([{"id":"1","slug":"about","children":[{"id":"7","slug":"news","name":"子"}]},)"
    R"({"id":"2","slug":"news"}])";

using ContentCateFields = ContentFixture;

// Every fields request gets the same body, so the cases differ only in their request lines. A
// non-blank cate id is trimmed, escaped into one path segment, and wins over the slug. Only a
// blank id makes the client fetch the tree and then request the fields of the id it found there.
TEST_F(ContentCateFields, IdWinsOverSlugAndIsUsedTrimmed) {
  Data("GET", "/cates/*", R"({"cate":{"id":"x"},"fields":[{"key":"k","sort":1.0}]})");
  // Without this later route, the tree request would match the wildcard and get the fields
  // envelope instead of the tree.
  Data("GET", "/cates/tree", kTree);  // the route added last wins
  const struct {
    CateFieldsInput in;
    std::vector<std::string> lines;
  } cases[] = {
      {{"12", "news"}, {"GET /api/tenant/v1/cates/12/fields"}},
      {{" 12\t", ""}, {"GET /api/tenant/v1/cates/12/fields"}},
      {{"a/b", ""}, {"GET /api/tenant/v1/cates/a%2Fb/fields"}},
      {{"   ", " news "}, {"GET /api/tenant/v1/cates/tree", "GET /api/tenant/v1/cates/7/fields"}},
      {{"", "about"}, {"GET /api/tenant/v1/cates/tree", "GET /api/tenant/v1/cates/1/fields"}},
  };
  for (const auto& c : cases) {
    // Clear drops the recorded requests but keeps the routes, so later rounds still get answers
    // and Lines() shows only this case.
    srv.Clear();
    // Replies are pretty-printed with a two-space indent, and the number 1.0 is written back as 1.
    EXPECT_EQ(Out(cli.GetCateFields(ctx, c.in)),
              "{\n  \"cate\": {\n    \"id\": \"x\"\n  },\n  \"fields\": [\n    {\n      \"key\": "
              "\"k\",\n      \"sort\": 1\n    }\n  ]\n}");
    EXPECT_EQ(Lines(), c.lines) << c.in.cateID << "|" << c.in.slug;
  }
  // Fields that are blank only after trimming, such as " \t" and "\n", fail the same way as empty
  // ones.
  for (const CateFieldsInput& in : {CateFieldsInput{"", ""}, CateFieldsInput{" \t", "\n"}}) {
    EXPECT_EQ(Out(cli.GetCateFields(ctx, in)), "ERR cate_id 与 slug 至少提供一个");
  }
}

// The search returns the first exact, case-sensitive, untrimmed slug match whose id is a non-empty
// string. A match with a numeric or empty id is skipped and the search goes on, including into its
// own children. Non-objects are passed over, and so is a children value that is not an array. An
// array nested directly in children is not searched, so the seventh case gives 8, not x.
TEST(ContentFindSlug, FirstMatchInPreOrderWithAStringId) {
  const struct {
    std::string tree;
    std::string want;
  } cases[] = {
      {kTree, "7"},  // the first node's subtree before the second node
      {R"([{"slug":"news","id":5}])", ""},
      {R"([{"slug":"news","id":""},{"slug":"news","id":"9"}])", "9"},
      {R"([{"slug":"news","id":5,"children":[{"slug":"news","id":"c"}]},{"slug":"news","id":"d"}])",
       "c"},
      {R"([{"slug":"News","id":"1"},{"slug":" news","id":"2"}])", ""},
      {R"([{"slug":["news"],"id":"1"},{"slug":null,"id":"2"}])", ""},
      {R"([{"slug":"a","id":"1","children":[null,3,"news",[{"slug":"news","id":"x"}],)"
       R"({"slug":"news","id":"8"}]}])",
       "8"},
      {R"([{"slug":"a","id":"1","children":{"slug":"news","id":"1"}}])", ""},
      {R"([null,"news",{"slug":"news","id":"3"}])", "3"},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    // FindSlug reports no error; an empty string stands for no match.
    EXPECT_EQ(FindSlug(json::Value::parse(c.tree), "news"), c.want) << c.tree;
  }
}

using ContentFindCateID = ContentFixture;

// FindCateId reads the tree more strictly than FindSlug. Null elements are skipped, but a string
// or number element, data that is not an array, or missing data fails to parse. Null data or a
// match with a numeric id is just not found, and a non-zero code gives the business error with its
// code and message.
TEST_F(ContentFindCateID, TreeShapesAndFailures) {
  const struct {
    std::string envelope;
    std::string want;  // id, or "ERR " and the message (a prefix when it ends in '*')
  } cases[] = {
      {R"({"code":0,"data":[null,{"slug":"news","id":"3"}]})", "3"},
      {R"({"code":0,"data":null})", "ERR 未找到 slug=news 的栏目"},
      {R"({"code":0,"data":[{"slug":"news","id":5}]})", "ERR 未找到 slug=news 的栏目"},
      {R"({"code":0,"data":{"slug":"news","id":"1"}})", "ERR 解析栏目树失败: *"},
      {R"({"code":0,"data":["news"]})", "ERR 解析栏目树失败: *"},
      {R"({"code":0,"data":[{"slug":"news","id":"1"},7]})", "ERR 解析栏目树失败: *"},
      {R"({"code":0,"data":"[]"})", "ERR 解析栏目树失败: *"},
      {R"({"code":0})", "ERR 解析栏目树失败: *"},
      {R"({"code":9,"message":"无权"})", "ERR 业务错误 9：无权"},
  };
  for (const auto& c : cases) {
    // Each round registers a new reply for the route, and since the route added last wins, no
    // Clear is needed.
    srv.Reply("GET", std::string(kBase) + "/cates/tree", 200, c.envelope);
    const std::string got = Out(cli.FindCateId({}, "news"));
    // A trailing '*' marks a prefix: the message must start with the rest and also be longer,
    // because the reader's reason is appended.
    if (c.want.ends_with('*')) {
      EXPECT_THAT(got, StartsWith(c.want.substr(0, c.want.size() - 1))) << c.envelope;
      EXPECT_GT(got.size(), c.want.size() - 1) << "the reader's reason follows";
    } else {
      EXPECT_EQ(got, c.want) << c.envelope;
    }
  }
  // The slug is named as it was looked up: trimmed.
  Data("GET", "/cates/tree", "[]");
  // The slug is trimmed before the search. Because the last request is the tree fetch, a failed
  // lookup is shown to send no fields request.
  EXPECT_EQ(Out(cli.GetCateFields(ctx, {"", "  新闻 "})), "ERR 未找到 slug=新闻 的栏目");
  EXPECT_EQ(srv.Requests().back().path, "/api/tenant/v1/cates/tree");
}

TEST_F(ContentFindCateID, DeepTreeIsSearchedToTheBottom) {
  // Nodes nested through "children" as deep as the JSON reader accepts
  // (1,000 levels with the envelope), the only match at the bottom.
  auto nested = [](int depth) {
    // Each level opens an array holding one object with slug s<i> and id <i>, and all but the last
    // level add a children key. For a depth of 2 this gives
    // [{"slug":"s0","id":"0","children":[{"slug":"s1","id":"1"}]}].
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += R"([{"slug":"s)" + std::to_string(i) + R"(","id":")" + std::to_string(i) + "\"";
      if (i + 1 < depth) open += R"(,"children":)";
      close += "}]";
    }
    // The envelope object adds its own level of nesting around data.
    return R"({"code":0,"data":)" + open + close + "}";
  };
  // With 499 levels the deepest node is s498, so s499 has no match anywhere.
  srv.Reply("GET", std::string(kBase) + "/cates/tree", 200, nested(499));
  EXPECT_EQ(Out(cli.FindCateId({}, "s498")), "498");
  EXPECT_EQ(Out(cli.FindCateId({}, "s499")), "ERR 未找到 slug=s499 的栏目");
  // One node deeper goes past the reader's limit: an unreadable reply, no crash.
  srv.Reply("GET", std::string(kBase) + "/cates/tree", 200, nested(500));
  // The envelope itself cannot be read, so the failure is the response parse error with the HTTP
  // status, not the tree parse error.
  EXPECT_THAT(Out(cli.FindCateId({}, "s499")), StartsWith("ERR 业务响应解析失败（HTTP 200）: "));
}

using ContentTags = ContentFixture;

// Answers POST /tags with the id that `ids` gives the posted name.
void AnswerTags(fake::FakeServer& srv, std::map<std::string, std::string> ids) {
  // A name missing from ids gets data {}, an object with no id, which the client treats as a
  // failed creation.
  srv.On("POST", std::string(kBase) + "/tags", [ids](const fake::Recorded& r) {
    const std::string name = json::Value::parse(r.body).value("name", "");
    const auto it = ids.find(name);
    const std::string data = it == ids.end() ? "{}" : R"({"id":")" + it->second + R"("})";
    return fake::Answer{.body = R"({"code":0,"data":)" + data + "}"};
  });
}

std::vector<std::string> Bodies(const fake::FakeServer& srv) {
  std::vector<std::string> out;
  // The body is always appended after a space, even when it is empty.
  for (const auto& r : srv.Requests()) out.push_back(r.method + " " + r.path + " " + r.body);
  return out;
}

TEST_F(ContentTags, CreateTagSendsTheInputUntrimmed) {
  Data("POST", "/tags", R"({"id":"3","name":" 新闻 ","slug":"x-y"})");
  EXPECT_EQ(Out(cli.CreateTag(ctx, {" 新闻 ", ""})),
            "{\n  \"id\": \"3\",\n  \"name\": \" 新闻 \",\n  \"slug\": \"x-y\"\n}");
  ASSERT_TRUE(cli.CreateTag(ctx, {"a<b", " x-y "}));
  EXPECT_EQ(Out(cli.CreateTag(ctx, {" \t ", "slug"})), "ERR name 必填");
  EXPECT_THAT(Bodies(srv),
              ElementsAre(R"(POST /api/tenant/v1/tags {"name":" 新闻 "})",
                          R"(POST /api/tenant/v1/tags {"name":"a\u003cb","slug":" x-y "})"));
}

// Given ids come first with empties skipped, then each non-blank name is trimmed and posted, even
// repeats, and its id is appended. Repeats are dropped in first-seen order. In the last case, ids
// [9] and names 新, x, y give b, 9 and 1; the second 9 is dropped, leaving [9, b, 1].
TEST_F(ContentTags, ResolutionPostsEachNameAndDedupesInFirstSeenOrder) {
  AnswerTags(srv, {{"x", "9"}, {"y", "1"}, {"新", "b"}});
  const struct {
    std::vector<std::string> ids, names, want, posted;
  } cases[] = {
      {{"1", "", "1"}, {"x", "", "x"}, {"1", "9"}, {"x", "x"}},
      {{}, {}, {}, {}},
      {{"b", "a", "b", ""}, {}, {"b", "a"}, {}},
      {{}, {"  y\t", " ", "新"}, {"1", "b"}, {"y", "新"}},
      {{"9"}, {"新", "x", "y"}, {"9", "b", "1"}, {"新", "x", "y"}},
  };
  for (const auto& c : cases) {
    srv.Clear();
    auto got = cli.ResolveTagIDs({}, c.ids, c.names);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
    std::vector<std::string> posted;
    for (const auto& r : srv.Requests()) {
      EXPECT_EQ(r.method + " " + r.path, "POST /api/tenant/v1/tags");
      const auto body = json::Value::parse(r.body);
      // Resolution posts only the name, never a slug.
      EXPECT_EQ(body.size(), 1u) << r.body;  // the name only, no slug
      posted.push_back(body.value("name", "?"));
    }
    EXPECT_EQ(posted, c.posted);
  }
}

// Both names get the same envelope. Data must be an object whose id, if present, is a string;
// otherwise the reader's reason follows the message. An object with no usable string id, or null
// data, gives the missing-id message. The message names the trimmed name x.
TEST_F(ContentTags, ResolutionFailsOnAReplyWithoutAnId) {
  const struct {
    std::string envelope;
    std::string want;  // "=" and the id; else the message, a prefix when it ends in '*'
  } cases[] = {
      {R"({"code":0,"data":{"name":"x"}})", "创建标签 x 失败: 响应缺少 id"},
      {R"({"code":0,"data":{"id":""}})", "创建标签 x 失败: 响应缺少 id"},
      {R"({"code":0,"data":null})", "创建标签 x 失败: 响应缺少 id"},
      {R"({"code":0})", "创建标签 x 失败: *"},
      {R"({"code":0,"data":{"id":5}})", "创建标签 x 失败: *"},
      {R"({"code":0,"data":["5"]})", "创建标签 x 失败: *"},
      {R"({"code":0,"data":"5"})", "创建标签 x 失败: *"},
      // The id's name without regard to letter case, the last one winning.
      {R"({"code":0,"data":{"ID":"7"}})", "=7"},
      {R"({"code":0,"data":{"Id":"7","id":null}})", "=7"},
      {R"({"code":0,"data":{"id":"1","ID":"7"}})", "=7"},
      {R"({"code":0,"message":"no","data":{"id":"1","name":5}})", "=1"},
      {R"({"code":40,"message":"标签已满"})", "业务错误 40：标签已满"},
  };
  for (const auto& c : cases) {
    srv.Clear();
    srv.Reply("POST", std::string(kBase) + "/tags", 200, c.envelope);
    auto got = cli.ResolveTagIDs({}, {}, {" x ", "y"});
    if (c.want.starts_with('=')) {
      ASSERT_TRUE(got) << c.envelope << ": " << got.error().message;
      EXPECT_EQ(*got, std::vector<std::string>{c.want.substr(1)});  // once for both names
      // The second name is still posted even though its id turns out to be a repeat.
      EXPECT_EQ(srv.Requests().size(), 2u);
      continue;
    }
    // Failure yields an error, not the ids resolved so far.
    ASSERT_FALSE(got) << c.envelope;
    if (c.want.ends_with('*')) {
      EXPECT_THAT(got.error().message, StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(got.error().message, c.want);
    }
    EXPECT_EQ(srv.Requests().size(), 1u) << "names after a failure are not posted";
  }
}

}  // namespace
}  // namespace korvi::content

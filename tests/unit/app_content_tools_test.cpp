// The nine content tools as an MCP client sees them: registered on the tool
// server after the template and editor tools, with their exact catalogue and
// schemas, and called over a pipe session against a fake business server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "content/client.h"
#include "content/content.h"
#include "fake/fake_server.h"
#include "harness.h"
#include "server/server.h"

namespace korvi::content {
namespace {

using json::Value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Each test gets its own fake business server, a fresh Config whose template folder lies in a new
// temporary directory, and a tool server with the content tools registered. TearDown removes that
// directory.
class ContentTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // MakeTempDir gives an empty string when it cannot create the directory. The ASSERT then ends
    // SetUp before anything points into it.
    dir_ = korvi::testing::MakeTempDir("korvi-content-");
    ASSERT_FALSE(dir_.empty());
    cfg->Fields().TemplateDir = dir_ + "/templates";
    // Points the tools at the fake server, with a trailing slash. The recorded paths in the second
    // test start "/api/mcp/v1/…" with no doubled slash, so the slash is dropped when URLs are
    // built.
    cfg->Fields().ServerURL = biz.URL() + "/";
    // NewServer reports failure through its result rather than by throwing, so the message is
    // printed when the ASSERT fails.
    auto made = server::Server::NewServer(cfg);
    ASSERT_TRUE(made) << made.error().message;
    srv = std::move(*made);
    // The content tools are registered only after NewServer has added its own tools, so they come
    // last in the catalogue. The first test checks exactly that. Every business request they make
    // goes under the "/api/mcp/v1" prefix given here.
    RegisterContentTools(srv->MCP(), cfg, "/api/mcp/v1");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Members are destroyed in reverse order: srv first, then cfg, then biz. So the fake server
  // outlives the tool server that calls it.
  fake::FakeServer biz;
  // The Config is shared with the server and the registered tools. Changes made through it after
  // registration (token, server address) reach the next tool call, as
  // CallsReadAddressAndTokenAtEveryRequest relies on.
  std::shared_ptr<config::Config> cfg = config::Config::NewConfig();
  std::unique_ptr<server::Server> srv;

 private:
  std::string dir_;
};

// The nine content tool names, in the order the catalogue must end with.
const std::vector<std::string> kNames = {"list_cates",     "get_cate_fields", "list_tags",
                                         "create_tag",     "list_contents",   "get_content",
                                         "create_content", "update_content",  "delete_content"};

TEST_F(ContentTools, CatalogueFollowsTheOtherTools) {
  const auto names = srv->MCP().ToolNames();
  ASSERT_GE(names.size(), kNames.size());
  // Takes the last kNames.size() entries of the full list. Any other tools must come before the
  // content tools, and these nine must keep this order.
  EXPECT_THAT(std::vector<std::string>(names.end() - kNames.size(), names.end()),
              ElementsAreArray(kNames));

  // The exact title and description each tool must announce, keyed by tool name. The texts are
  // compared byte for byte, so any wording change must be made here too.
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"list_cates",
       {"查询栏目树",
        "查询当前站点栏目树（id/name/slug/type/status 等）。创建或更新内容前应先用它确认 cate_id "
        "或 slug。"}},
      {"get_cate_fields",
       {"查询栏目自定义字段",
        "按栏目 id 或 slug "
        "查询栏目自身信息与自定义字段定义（key/label/type/required/options/sort）。写给内容 "
        "fields 前必须先查询该栏目字段。"}},
      {"list_tags", {"查询标签", "查询当前站点标签（id/name/slug），给内容设置标签前使用。"}},
      {"create_tag",
       {"创建标签",
        "创建当前站点标签；同名标签幂等复用，不重复创建。可在 create_content/update_content "
        "中直接传 tag_names 名称列表自动创建并关联。"}},
      {"list_contents",
       {"查询内容列表",
        "分页查询当前站点内容，支持栏目、关键词、状态、标签、置顶与推荐过滤。返回项含 "
        "detail_path=/content/{id}；模板详情链接用 __APP__/content/{{item.id}}，兼容旧地址 "
        "__APP__/{{cate_obj.slug}}/{{item.id}}。"}},
      {"get_content",
       {"查询内容详情",
        "按内容 id 查询内容正文、自定义字段、所属栏目与标签 id。详情路径为 /content/{id}"
        "（推荐，不依赖栏目 slug）；模板中写成 __APP__/content/{{item.id}}。"}},
      {"create_content",
       {"新建内容",
        "新建当前站点内容。必须提供 title；superscript 为上标文案，link_url 为外链地址，seo_* 为 "
        "SEO 设置；fields 必须是 JSON 对象字符串，且字段应来自 get_cate_fields；tag_names "
        "可直接按标签名自动创建并关联。发布状态受敏感词与站点配额约束。普通内容详情使用 "
        "/content/{id}，不要用栏目 slug 拼详情地址。"}},
      {"update_content",
       {"更新内容",
        "按 id 覆盖更新内容。必须提供 title；支持 superscript、link_url、seo_title/seo_keywords/"
        "seo_desc、fields、tag_ids 与 tag_names（名称自动创建）；建议先 get_content "
        "读取后整体提交，避免丢失未提交字段。普通内容详情使用 /content/{id}，不要用栏目 slug "
        "拼详情地址。"}},
      {"delete_content",
       {"删除内容",
        "按 id 删除当前站点内容。该工具是否可用由后端动态参数 mcp.content.delete_enable "
        "控制，默认关闭；关闭时调用会返回禁止错误。"}},
  };

  // The session speaks to the MCP server over a pipe. Initialize has to come before any other
  // request.
  testing::Session s(srv->MCP());
  s.Initialize();
  const Value list = s.Request(1, "tools/list");
  std::map<std::string, Value> tools;
  // Indexes the listed tools by name, so a missing tool shows up in the lookup below rather than
  // as a shifted position.
  for (const Value& t : list["result"]["tools"]) tools[t["name"]] = t;
  for (const auto& [name, td] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(tools.contains(name));
    const Value& t = tools[name];
    EXPECT_EQ(t["title"], td.first);
    EXPECT_EQ(t["description"], td.second);
    std::vector<std::string> keys;
    for (const auto& [k, v] : t.items()) keys.push_back(k);
    // The expected list is alphabetical, matching how Value iterates members. It pins each tool
    // entry to exactly these four members, with nothing extra.
    EXPECT_THAT(keys, ElementsAre("description", "inputSchema", "name", "title"));
  }

  // The schema for tools that take no arguments. additionalProperties false means any argument
  // passed to them is outside the schema.
  const Value empty =
      Value::parse(R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(tools["list_cates"]["inputSchema"], empty);
  EXPECT_EQ(tools["list_tags"]["inputSchema"], empty);
  EXPECT_EQ(tools["get_cate_fields"]["inputSchema"], Value::parse(R"({"type":"object","properties":{
      "cate_id":{"type":"string","description":"栏目 id；与 slug 二选一"},
      "slug":{"type":"string","description":"栏目 slug；与 cate_id 二选一"}},
    "additionalProperties":false})"));
  EXPECT_EQ(tools["create_tag"]["inputSchema"], Value::parse(R"({"type":"object","properties":{
      "name":{"type":"string","description":"标签名称，必填"},
      "slug":{"type":"string","description":"标签 slug，可选"}},
    "required":["name"],"additionalProperties":false})"));
  EXPECT_EQ(tools["list_contents"]["inputSchema"], Value::parse(R"({"type":"object","properties":{
      "cate_id":{"type":"string","description":"按栏目 id 过滤"},
      "keyword":{"type":"string","description":"标题关键词"},
      "status":{"type":"string","description":"状态：draft/published/offline"},
      "tag_id":{"type":"string","description":"按标签 id 过滤"},
      "top":{"type":"boolean","description":"仅置顶"},
      "recommend":{"type":"boolean","description":"仅推荐"},
      "page":{"type":"integer","description":"页码，默认 1"},
      "size":{"type":"integer","description":"每页数量，默认 20，最大 200"}},
    "additionalProperties":false})"));
  // get_content and delete_content share this schema: one required string id.
  const Value idSchema = Value::parse(R"({"type":"object","properties":{
      "id":{"type":"string","description":"内容 id"}},"required":["id"],"additionalProperties":false})");
  EXPECT_EQ(tools["get_content"]["inputSchema"], idSchema);
  EXPECT_EQ(tools["delete_content"]["inputSchema"], idSchema);

  // The schema shared by create_content and update_content. Only title is required, and the array
  // and published_at members also accept null.
  const Value save = Value::parse(R"({"type":"object","properties":{
      "title":{"type":"string","description":"标题，必填"},
      "superscript":{"type":"string","description":"上标文案，例如 新品/热销/置顶"},
      "subtitle":{"type":"string","description":"副标题"},
      "summary":{"type":"string","description":"摘要"},
      "body":{"type":"string","description":"正文 HTML"},
      "cover":{"type":"string","description":"主封面附件 URL"},
      "covers":{"type":["null","array"],"items":{"type":"string"},"description":"多图封面 URL 列表，第一张为主封面"},
      "author":{"type":"string","description":"作者"},
      "source":{"type":"string","description":"来源"},
      "status":{"type":"string","description":"状态：draft/published/offline"},
      "is_top":{"type":"boolean","description":"是否置顶"},
      "is_recommend":{"type":"boolean","description":"是否推荐"},
      "sort":{"type":"integer","description":"排序值"},
      "fields":{"type":"string","description":"栏目自定义字段 JSON 对象字符串（字符串形式的 JSON object）"},
      "published_at":{"type":["null","integer"],"description":"发布时间 Unix 秒"},
      "cate_ids":{"type":["null","array"],"items":{"type":"string"},"description":"所属栏目 id 列表"},
      "primary_cate":{"type":"string","description":"主栏目 id，必须在 cate_ids 中"},
      "tag_ids":{"type":["null","array"],"items":{"type":"string"},"description":"标签 id 列表"},
      "tag_names":{"type":["null","array"],"items":{"type":"string"},"description":"标签名称列表；自动查找或创建后关联，可与 tag_ids 并用"},
      "link_url":{"type":"string","description":"外链地址；填写后前台可跳转到该地址"},
      "seo_title":{"type":"string","description":"SEO 标题"},
      "seo_keywords":{"type":"string","description":"SEO 关键词，逗号分隔"},
      "seo_desc":{"type":"string","description":"SEO 描述"}},
    "required":["title"],"additionalProperties":false})");
  EXPECT_EQ(tools["create_content"]["inputSchema"], save);
  // update_content's schema is the save schema plus the id property, with both id and title
  // required. Value compares object members by key, so adding id after the others still matches.
  Value update = save;
  update["properties"]["id"] = idSchema["properties"]["id"];
  update["required"] = {"id", "title"};
  EXPECT_EQ(tools["update_content"]["inputSchema"], update);

  // Declaration order: id first, then the embedded record's members in order.
  std::vector<std::string> order;
  // json::Ordered keeps members in insertion order, unlike Value. This check therefore sees the
  // declaration order, which the sorted comparison above cannot show.
  const json::Ordered schema = ContentUpdateRecord().Schema();
  for (const auto& [k, v] : schema["properties"].items()) {
    order.push_back(k);
  }
  EXPECT_THAT(order,
              ElementsAre("id", "title", "superscript", "subtitle", "summary", "body", "cover",
                          "covers", "author", "source", "status", "is_top", "is_recommend", "sort",
                          "fields", "published_at", "cate_ids", "primary_cate", "tag_ids",
                          "tag_names", "link_url", "seo_title", "seo_keywords", "seo_desc"));
}

// Shows that each call reads the server address and the token from the Config when it runs, not
// when the tools were registered. It also shows that create_content turns tag_names into tags
// before posting the content.
TEST_F(ContentTools, CallsReadAddressAndTokenAtEveryRequest) {
  // create_content with tag_names first posts each name to /tags. The "9" answered here then
  // appears as tag_ids in the content request.
  biz.Reply("POST", "/api/mcp/v1/tags", 200, R"({"code":0,"data":{"id":"9"}})");
  biz.Reply("POST", "/api/mcp/v1/contents", 200, R"({"code":0,"data":{"id":"100","title":"<T>"}})");
  testing::Session s(srv->MCP());
  s.Initialize();

  auto r = s.Call(1, "create_content", {{"title", "<T>"}, {"tag_names", {"x"}}});
  EXPECT_FALSE(testing::IsError(r));
  EXPECT_EQ(testing::ResultText(r), "{\n  \"id\": \"100\",\n  \"title\": \"\\u003cT\\u003e\"\n}");

  // An empty id is refused by the tool itself. No request reaches the fake server, which the count
  // of three recorded requests below confirms.
  r = s.Call(2, "update_content", {{"id", ""}, {"title", ""}});
  EXPECT_TRUE(testing::IsError(r));
  EXPECT_EQ(testing::ResultText(r), "id 必填");

  // The token is set after two calls have run. Only requests made from now on carry it.
  cfg->SetToken("tok-2");
  r = s.Call(3, "get_content", {{"id", "1"}});
  EXPECT_TRUE(testing::IsError(r));
  // No reply is scripted for GET /contents/1, so the fake server answers 404. The tool's error
  // text carries the status and a message naming the unmatched route.
  EXPECT_EQ(testing::ResultText(r),
            "请求失败（HTTP 404）：no route for GET /api/mcp/v1/contents/1");

  // A second fake server. Moving the address to it with SetServer makes the next call go there,
  // while the empty editor path leaves the editor path unchanged.
  fake::FakeServer other;
  other.Reply("GET", "/api/mcp/v1/tags", 200, R"({"code":0,"data":[]})");
  cfg->SetServer(other.URL(), "");
  // The data [] comes back as the compact text "[]".
  r = s.Call(4, "list_tags");
  EXPECT_EQ(testing::ResultText(r), "[]");

  const auto reqs = biz.Requests();
  // Three requests reached biz: the tag, the content and the failed get. update_content sent
  // nothing, and list_tags went to the other server.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path + " " + reqs[0].body, R"(/api/mcp/v1/tags {"name":"x"})");
  EXPECT_EQ(reqs[1].path + " " + reqs[1].body,
            R"(/api/mcp/v1/contents {"title":"\u003cT\u003e","tag_ids":["9"],"tag_names":["x"]})");
  // Before SetToken there was no token, so no Authorization header was sent at all (not an empty
  // one).
  EXPECT_FALSE(reqs[1].HasHeader("authorization"));
  EXPECT_EQ(reqs[2].Header("authorization"), "Bearer tok-2");
  ASSERT_EQ(other.Requests().size(), 1u);
  // The token set on biz's Config also reaches the newly addressed server.
  EXPECT_EQ(other.Requests()[0].Header("authorization"), "Bearer tok-2");
}

}  // namespace
}  // namespace korvi::content

// The field tables of the content tool inputs and the registration of the
// nine content tools on the tool server.
#include "content/content.h"

#include <memory>
#include <string>
#include <utility>

#include "content/client.h"

namespace korvi::content {

// Each record is built once, on the first call, as a function-local static (C++ makes that
// initialization thread-safe), and every call returns the same object; an empty record declares no
// input fields.
const mcp::Record<ListCatesInput>& ListCatesRecord() {
  static const auto r = mcp::Record<ListCatesInput>();
  return r;
}

const mcp::Record<ListTagsInput>& ListTagsRecord() {
  static const auto r = mcp::Record<ListTagsInput>();
  return r;
}

// Both keys are optional here, so a call may give either, both or neither; choosing between
// cate_id and slug is left to the GetCateFields handler.
const mcp::Record<CateFieldsInput>& CateFieldsRecord() {
  static const auto r =
      mcp::Record<CateFieldsInput>()
          .Field("cate_id", &CateFieldsInput::cateID, mcp::kOptional, "栏目 id；与 slug 二选一")
          .Field("slug", &CateFieldsInput::slug, mcp::kOptional, "栏目 slug；与 cate_id 二选一");
  return r;
}

// Only name is marked kRequired; an absent slug stays an empty string.
const mcp::Record<TagCreateInput>& TagCreateRecord() {
  static const auto r =
      mcp::Record<TagCreateInput>()
          .Field("name", &TagCreateInput::name, mcp::kRequired, "标签名称，必填")
          .Field("slug", &TagCreateInput::slug, mcp::kOptional, "标签 slug，可选");
  return r;
}

// page and size stay 0 when absent, and ListContents sends each filter only when it is set
// (non-empty, true or positive), so the defaults named in these texts come from the server.
const mcp::Record<ContentListInput>& ContentListRecord() {
  using In = ContentListInput;
  static const auto r =
      mcp::Record<In>()
          .Field("cate_id", &In::cateID, mcp::kOptional, "按栏目 id 过滤")
          .Field("keyword", &In::keyword, mcp::kOptional, "标题关键词")
          .Field("status", &In::status, mcp::kOptional, "状态：draft/published/offline")
          .Field("tag_id", &In::tagID, mcp::kOptional, "按标签 id 过滤")
          .Field("top", &In::top, mcp::kOptional, "仅置顶")
          .Field("recommend", &In::recommend, mcp::kOptional, "仅推荐")
          .Field("page", &In::page, mcp::kOptional, "页码，默认 1")
          .Field("size", &In::size, mcp::kOptional, "每页数量，默认 20，最大 200");
  return r;
}

const mcp::Record<ContentIdInput>& ContentIdRecord() {
  static const auto r =
      mcp::Record<ContentIdInput>().Field("id", &ContentIdInput::id, mcp::kRequired, "内容 id");
  return r;
}

// These key names are used both ways: to decode create_content arguments and, through Encode in
// CreateContent and UpdateContent, to write the request body, so renaming a key also changes what
// is sent. published_at is an optional integer, so an absent value can be told apart from 0.
const mcp::Record<ContentSaveInput>& ContentSaveRecord() {
  using In = ContentSaveInput;
  static const auto r =
      mcp::Record<In>()
          .Field("title", &In::title, mcp::kRequired, "标题，必填")
          .Field("superscript", &In::superscript, mcp::kOptional, "上标文案，例如 新品/热销/置顶")
          .Field("subtitle", &In::subtitle, mcp::kOptional, "副标题")
          .Field("summary", &In::summary, mcp::kOptional, "摘要")
          .Field("body", &In::body, mcp::kOptional, "正文 HTML")
          .Field("cover", &In::cover, mcp::kOptional, "主封面附件 URL")
          .Field("covers", &In::covers, mcp::kOptional, "多图封面 URL 列表，第一张为主封面")
          .Field("author", &In::author, mcp::kOptional, "作者")
          .Field("source", &In::source, mcp::kOptional, "来源")
          .Field("status", &In::status, mcp::kOptional, "状态：draft/published/offline")
          .Field("is_top", &In::isTop, mcp::kOptional, "是否置顶")
          .Field("is_recommend", &In::isRecommend, mcp::kOptional, "是否推荐")
          .Field("sort", &In::sort, mcp::kOptional, "排序值")
          .Field("fields", &In::fields, mcp::kOptional,
                 "栏目自定义字段 JSON 对象字符串（字符串形式的 JSON object）")
          .Field("published_at", &In::publishedAt, mcp::kOptional, "发布时间 Unix 秒")
          .Field("cate_ids", &In::cateIDs, mcp::kOptional, "所属栏目 id 列表")
          .Field("primary_cate", &In::primaryCate, mcp::kOptional, "主栏目 id，必须在 cate_ids 中")
          .Field("tag_ids", &In::tagIDs, mcp::kOptional, "标签 id 列表")
          .Field("tag_names", &In::tagNames, mcp::kOptional,
                 "标签名称列表；自动查找或创建后关联，可与 tag_ids 并用")
          .Field("link_url", &In::linkURL, mcp::kOptional, "外链地址；填写后前台可跳转到该地址")
          .Field("seo_title", &In::seoTitle, mcp::kOptional, "SEO 标题")
          .Field("seo_keywords", &In::seoKeywords, mcp::kOptional, "SEO 关键词，逗号分隔")
          .Field("seo_desc", &In::seoDesc, mcp::kOptional, "SEO 描述");
  return r;
}

// The update input is id plus the fields of ContentSaveRecord, filled into save; sharing that
// record keeps update_content and create_content on the same keys.
const mcp::Record<ContentUpdateInput>& ContentUpdateRecord() {
  static const auto r = mcp::Record<ContentUpdateInput>()
                            .Field("id", &ContentUpdateInput::id, mcp::kRequired, "内容 id")
                            .Embed(&ContentUpdateInput::save, ContentSaveRecord());
  return r;
}

namespace {

// Adds one network tool whose handler is the client operation `op`.
template <class In>
void AddTool(mcp::McpServer& mcp, const std::shared_ptr<const ContentClient>& cli,
             mcp::ToolInfo info, const mcp::Record<In>& record,
             Result<mcp::ToolResult> (ContentClient::*op)(const mcp::CallContext&, const In&)
                 const) {
  // Set after the caller's ToolInfo has been copied in, so every tool added through AddTool is
  // marked as a network tool.
  info.kind = mcp::ToolKind::kNetwork;  // every content call goes to the business server
  // The lambda captures the shared client by value, so each registered handler keeps it alive, and
  // it calls the member function pointer on that const client.
  mcp.AddTool<In>(std::move(info), record, [cli, op](const mcp::CallContext& ctx, const In& in) {
    return ((*cli).*op)(ctx, in);
  });
}

}  // namespace

// cfg is moved into the one client and basePath is copied, so the caller's string may change
// afterwards.
void RegisterContentTools(mcp::McpServer& m, std::shared_ptr<config::Config> cfg,
                          const std::string& basePath) {
  // The one client lives as long as the handlers that hold it.
  auto cli = std::make_shared<const ContentClient>(std::move(cfg), basePath);
  // Each call pairs a ToolInfo of name, title and description with the record that decodes the
  // arguments and the client operation; the record's In type must match the operation's parameter
  // type for the template to deduce.
  AddTool(m, cli,
          {"list_cates", "查询栏目树",
           "查询当前站点栏目树（id/name/slug/type/status 等）。创建或更新内容前应先用它确认 "
           "cate_id 或 slug。"},
          ListCatesRecord(), &ContentClient::ListCates);
  AddTool(m, cli,
          {"get_cate_fields", "查询栏目自定义字段",
           "按栏目 id 或 slug "
           "查询栏目自身信息与自定义字段定义（key/label/type/required/options/"
           "sort）。写给内容 fields 前必须先查询该栏目字段。"},
          CateFieldsRecord(), &ContentClient::GetCateFields);
  AddTool(m, cli,
          {"list_tags", "查询标签", "查询当前站点标签（id/name/slug），给内容设置标签前使用。"},
          ListTagsRecord(), &ContentClient::ListTags);
  AddTool(m, cli,
          {"create_tag", "创建标签",
           "创建当前站点标签；同名标签幂等复用，不重复创建。可在 create_content/update_content "
           "中直接传 tag_names 名称列表自动创建并关联。"},
          TagCreateRecord(), &ContentClient::CreateTag);
  // The description promises detail_path, which ListContents adds to each item of the reply's list
  // through AddListDetailPaths.
  AddTool(m, cli,
          {"list_contents", "查询内容列表",
           "分页查询当前站点内容，支持栏目、关键词、状态、标签、置顶与推荐过滤。返回项含 "
           "detail_path=/content/{id}；模板详情链接用 __APP__/content/{{item.id}}，兼容旧地址 "
           "__APP__/{{cate_obj.slug}}/{{item.id}}。"},
          ContentListRecord(), &ContentClient::ListContents);
  AddTool(m, cli,
          {"get_content", "查询内容详情",
           "按内容 id 查询内容正文、自定义字段、所属栏目与标签 id。详情路径为 "
           "/content/{id}（推荐，不依赖栏目 slug）；模板中写成 __APP__/content/{{item.id}}。"},
          ContentIdRecord(), &ContentClient::GetContent);
  AddTool(m, cli,
          {"create_content", "新建内容",
           "新建当前站点内容。必须提供 title；superscript 为上标文案，link_url 为外链地址，seo_* "
           "为 SEO 设置；fields 必须是 JSON 对象字符串，且字段应来自 get_cate_fields；tag_names "
           "可直接按标签名自动创建并关联。发布状态受敏感词与站点配额约束。普通内容详情使用 "
           "/content/{id}，不要用栏目 slug 拼详情地址。"},
          ContentSaveRecord(), &ContentClient::CreateContent);
  AddTool(m, cli,
          {"update_content", "更新内容",
           "按 id 覆盖更新内容。必须提供 title；支持 superscript、link_url、seo_title/"
           "seo_keywords/seo_desc、fields、tag_ids 与 tag_names（名称自动创建）；建议先 "
           "get_content 读取后整体提交，避免丢失未提交字段。普通内容详情使用 /content/{id}，"
           "不要用栏目 slug 拼详情地址。"},
          ContentUpdateRecord(), &ContentClient::UpdateContent);
  // delete_content reuses ContentIdRecord, as get_content does, so both take only id.
  AddTool(m, cli,
          {"delete_content", "删除内容",
           "按 id 删除当前站点内容。该工具是否可用由后端动态参数 mcp.content.delete_enable "
           "控制，默认关闭；关闭时调用会返回禁止错误。"},
          ContentIdRecord(), &ContentClient::DeleteContent);
}

}  // namespace korvi::content

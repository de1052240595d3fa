// Content record tools and the detail paths added to what they read.
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "content/client.h"

namespace korvi::content {
namespace {

bool isNonEmptyString(const json::Value& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

std::string contentPath(std::string_view id) { return "/contents/" + http::PathEscape(id); }

}  // namespace

std::string detailPath(std::string_view id) { return "/content/" + http::PathEscape(id); }

std::string withListDetailPath(const std::string& data) {
  auto v = json::ParseDoubles(data);
  if (!v || !v->is_object()) return data;
  const auto list = v->find("list");
  if (list != v->end() && list->is_array()) {
    for (json::Value& item : *list) {
      if (!item.is_object()) continue;
      const auto id = item.find("id");
      if (id == item.end() || !isNonEmptyString(*id)) continue;
      item["detail_path"] = detailPath(id->get_ref<const std::string&>());
    }
  }
  return json::Write(*v);
}

std::string withDetailPath(const std::string& data, std::string_view id) {
  auto v = json::ParseDoubles(data);
  if (!v || !v->is_object()) return data;
  const std::string path = detailPath(id);
  (*v)["detail_path"] = path;
  const auto content = v->find("content");
  if (content != v->end() && content->is_object()) (*content)["detail_path"] = path;
  return json::Write(*v);
}

Result<mcp::ToolResult> contentClient::listContents(const mcp::CallContext& ctx,
                                                    const contentListInput& in) const {
  Query q;
  if (!in.cateID.empty()) q["cate_id"] = in.cateID;
  if (!in.keyword.empty()) q["keyword"] = in.keyword;
  if (!in.status.empty()) q["status"] = in.status;
  if (!in.tagID.empty()) q["tag_id"] = in.tagID;
  if (in.top) q["top"] = "1";
  if (in.recommend) q["recommend"] = "1";
  if (in.page > 0) q["page"] = std::to_string(in.page);
  if (in.size > 0) q["size"] = std::to_string(in.size);
  auto data = doRequest(ctx.cancel, "GET", "/contents", q);
  if (!data) return std::unexpected(data.error());
  return jsonResult(withListDetailPath(*data));
}

Result<mcp::ToolResult> contentClient::getContent(const mcp::CallContext& ctx,
                                                  const contentIDInput& in) const {
  if (TrimSpace(in.id).empty()) return Fail("id 必填");
  auto data = doRequest(ctx.cancel, "GET", contentPath(in.id));
  if (!data) return std::unexpected(data.error());
  return jsonResult(withDetailPath(*data, in.id));
}

Result<mcp::ToolResult> contentClient::createContent(const mcp::CallContext& ctx,
                                                     const contentSaveInput& in) const {
  if (TrimSpace(in.title).empty()) return Fail("title 必填");
  auto tags = resolveTagIDs(ctx.cancel, in.tagIDs, in.tagNames);
  if (!tags) return std::unexpected(tags.error());
  contentSaveInput body = in;
  body.tagIDs = std::move(*tags);
  auto data = doRequest(ctx.cancel, "POST", "/contents", {}, contentSaveRecord().Encode(body));
  if (!data) return std::unexpected(data.error());
  return jsonResult(*data);
}

Result<mcp::ToolResult> contentClient::updateContent(const mcp::CallContext& ctx,
                                                     const contentUpdateInput& in) const {
  if (TrimSpace(in.id).empty()) return Fail("id 必填");
  if (TrimSpace(in.save.title).empty()) {
    return Fail("title 必填（更新为整体覆盖，请先 get_content）");
  }
  auto tags = resolveTagIDs(ctx.cancel, in.save.tagIDs, in.save.tagNames);
  if (!tags) return std::unexpected(tags.error());
  contentSaveInput body = in.save;
  body.tagIDs = std::move(*tags);
  auto data =
      doRequest(ctx.cancel, "PUT", contentPath(in.id), {}, contentSaveRecord().Encode(body));
  if (!data) return std::unexpected(data.error());
  return jsonResult(*data);
}

Result<mcp::ToolResult> contentClient::deleteContent(const mcp::CallContext& ctx,
                                                     const contentIDInput& in) const {
  if (TrimSpace(in.id).empty()) return Fail("id 必填");
  auto data = doRequest(ctx.cancel, "DELETE", contentPath(in.id));
  if (!data) return std::unexpected(data.error());
  return jsonResult(*data);
}

}  // namespace korvi::content

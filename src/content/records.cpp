// Content record tools and the detail paths added to what they read.
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "content/client.h"

namespace korvi::content {
namespace {

bool isNonEmptyString(const json::Ordered& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

std::string contentPath(std::string_view id) { return "/contents/" + http::PathEscape(id); }

}  // namespace

std::string detailPath(std::string_view id) { return "/content/" + http::PathEscape(id); }

void addListDetailPaths(Data& data) {
  if (!data || !data->is_object()) return;
  const auto list = data->find("list");
  if (list == data->end() || !list->is_array()) return;
  for (json::Ordered& item : *list) {
    if (!item.is_object()) continue;
    const auto id = item.find("id");
    if (id == item.end() || !isNonEmptyString(*id)) continue;
    item["detail_path"] = detailPath(id->get_ref<const std::string&>());
  }
}

void addDetailPath(Data& data, std::string_view id) {
  if (!data || !data->is_object()) return;
  const std::string path = detailPath(id);
  (*data)["detail_path"] = path;
  const auto content = data->find("content");
  if (content != data->end() && content->is_object()) (*content)["detail_path"] = path;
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
  addListDetailPaths(*data);
  return dataResult(std::move(*data));
}

Result<mcp::ToolResult> contentClient::getContent(const mcp::CallContext& ctx,
                                                  const contentIDInput& in) const {
  if (TrimSpace(in.id).empty()) return Fail("id 必填");
  auto data = doRequest(ctx.cancel, "GET", contentPath(in.id));
  if (!data) return std::unexpected(data.error());
  addDetailPath(*data, in.id);
  return dataResult(std::move(*data));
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
  return dataResult(std::move(*data));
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
  return dataResult(std::move(*data));
}

Result<mcp::ToolResult> contentClient::deleteContent(const mcp::CallContext& ctx,
                                                     const contentIDInput& in) const {
  if (TrimSpace(in.id).empty()) return Fail("id 必填");
  auto data = doRequest(ctx.cancel, "DELETE", contentPath(in.id));
  if (!data) return std::unexpected(data.error());
  return dataResult(std::move(*data));
}

}  // namespace korvi::content

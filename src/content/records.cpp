// Content record tools and the detail paths added to what they read.
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "content/client.h"

namespace korvi::content {
namespace {

// True only for a string with at least one byte; a whitespace-only id still counts.
bool IsNonEmptyString(const json::Ordered& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// The API path of one record under the client's base path; it differs from DetailPath's
// "/content/" by the plural, and both pass the id through http::PathEscape.
std::string ContentPath(std::string_view id) { return "/contents/" + http::PathEscape(id); }

}  // namespace

std::string DetailPath(std::string_view id) { return "/content/" + http::PathEscape(id); }

// Writes detail_path on each item with a usable id, replacing any value the server sent; other
// items are left as they are.
void AddListDetailPaths(Data& data) {
  if (!data || !data->is_object()) return;
  const auto list = data->find("list");
  if (list == data->end() || !list->is_array()) return;
  for (json::Ordered& item : *list) {
    if (!item.is_object()) continue;
    const auto id = item.find("id");
    if (id == item.end() || !IsNonEmptyString(*id)) continue;
    item["detail_path"] = DetailPath(id->get_ref<const std::string&>());
  }
}

// The path comes from the requested id, not from the reply, and is written at the top level even
// when the reply has no content member.
void AddDetailPath(Data& data, std::string_view id) {
  if (!data || !data->is_object()) return;
  const std::string path = DetailPath(id);
  (*data)["detail_path"] = path;
  const auto content = data->find("content");
  if (content != data->end() && content->is_object()) (*content)["detail_path"] = path;
}

Result<mcp::ToolResult> ContentClient::ListContents(const mcp::CallContext& ctx,
                                                    const ContentListInput& in) const {
  // Only set filters go into the query: empty strings, false flags and a page or size of 0 or less
  // are left out, so the server's defaults apply.
  Query q;
  if (!in.cateID.empty()) q["cate_id"] = in.cateID;
  if (!in.keyword.empty()) q["keyword"] = in.keyword;
  if (!in.status.empty()) q["status"] = in.status;
  if (!in.tagID.empty()) q["tag_id"] = in.tagID;
  if (in.top) q["top"] = "1";
  if (in.recommend) q["recommend"] = "1";
  if (in.page > 0) q["page"] = std::to_string(in.page);
  if (in.size > 0) q["size"] = std::to_string(in.size);
  auto data = DoRequest(ctx.cancel, "GET", "/contents", q);
  if (!data) return std::unexpected(data.error());
  AddListDetailPaths(*data);
  return DataResult(std::move(*data));
}

Result<mcp::ToolResult> ContentClient::GetContent(const mcp::CallContext& ctx,
                                                  const ContentIdInput& in) const {
  // A whitespace-only id is rejected here, but the id is sent untrimmed.
  if (TrimSpace(in.id).empty()) return Fail("id 必填");
  auto data = DoRequest(ctx.cancel, "GET", ContentPath(in.id));
  if (!data) return std::unexpected(data.error());
  AddDetailPath(*data, in.id);
  return DataResult(std::move(*data));
}

Result<mcp::ToolResult> ContentClient::CreateContent(const mcp::CallContext& ctx,
                                                     const ContentSaveInput& in) const {
  if (TrimSpace(in.title).empty()) return Fail("title 必填");
  auto tags = ResolveTagIDs(ctx.cancel, in.tagIDs, in.tagNames);
  if (!tags) return std::unexpected(tags.error());
  // The input is const, so the body is a copy whose tag ids are replaced by the resolved list
  // before Encode writes it.
  ContentSaveInput body = in;
  body.tagIDs = std::move(*tags);
  auto data = DoRequest(ctx.cancel, "POST", "/contents", {}, ContentSaveRecord().Encode(body));
  if (!data) return std::unexpected(data.error());
  return DataResult(std::move(*data));
}

Result<mcp::ToolResult> ContentClient::UpdateContent(const mcp::CallContext& ctx,
                                                     const ContentUpdateInput& in) const {
  if (TrimSpace(in.id).empty()) return Fail("id 必填");
  if (TrimSpace(in.save.title).empty()) {
    return Fail("title 必填（更新为整体覆盖，请先 get_content）");
  }
  // Tag ids and names are resolved before the PUT, so a failure there returns before the record is
  // sent.
  auto tags = ResolveTagIDs(ctx.cancel, in.save.tagIDs, in.save.tagNames);
  if (!tags) return std::unexpected(tags.error());
  ContentSaveInput body = in.save;
  body.tagIDs = std::move(*tags);
  auto data =
      DoRequest(ctx.cancel, "PUT", ContentPath(in.id), {}, ContentSaveRecord().Encode(body));
  if (!data) return std::unexpected(data.error());
  return DataResult(std::move(*data));
}

Result<mcp::ToolResult> ContentClient::DeleteContent(const mcp::CallContext& ctx,
                                                     const ContentIdInput& in) const {
  if (TrimSpace(in.id).empty()) return Fail("id 必填");
  // The reply's data, or null when there is none, becomes the text result.
  auto data = DoRequest(ctx.cancel, "DELETE", ContentPath(in.id));
  if (!data) return std::unexpected(data.error());
  return DataResult(std::move(*data));
}

}  // namespace korvi::content

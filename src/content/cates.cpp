// Category and tag tools, the slug look-up over the category tree and the
// resolution of tag names to tag ids.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "content/client.h"

namespace korvi::content {
namespace {

std::unexpected<Error> treeFailure(const std::string& reason) {
  return Fail("解析栏目树失败: " + reason);
}

}  // namespace

template <class J>
std::string findSlug(const J& nodes, std::string_view slug) {
  if (!nodes.is_array()) return "";
  for (const J& node : nodes) {
    if (!node.is_object()) continue;
    const auto s = node.find("slug");
    if (s != node.end() && s->is_string() && s->template get_ref<const std::string&>() == slug) {
      const auto id = node.find("id");
      if (id != node.end() && id->is_string() &&
          !id->template get_ref<const std::string&>().empty()) {
        return id->template get<std::string>();
      }
    }
    const auto children = node.find("children");
    if (children != node.end() && children->is_array()) {
      std::string found = findSlug(*children, slug);
      if (!found.empty()) return found;
    }
  }
  return "";
}

template std::string findSlug(const json::Value&, std::string_view);
template std::string findSlug(const json::Ordered&, std::string_view);

Result<std::string> contentClient::findCateID(const CancelToken& ctx,
                                              const std::string& slug) const {
  auto data = doRequest(ctx, "GET", "/cates/tree");
  if (!data) return std::unexpected(data.error());
  auto tree = dataValue(std::move(*data));
  if (!tree) return treeFailure(tree.error().message);
  if (tree->is_null()) *tree = json::Ordered::array();
  if (!tree->is_array()) {
    return treeFailure("cannot read " + std::string(tree->type_name()) +
                       " as an array of category nodes");
  }
  // A null node counts as a node without members.
  for (const json::Ordered& node : *tree) {
    if (!node.is_object() && !node.is_null()) {
      return treeFailure("cannot read " + std::string(node.type_name()) + " as a category node");
    }
  }
  std::string id = findSlug(*tree, slug);
  if (id.empty()) return Fail("未找到 slug=" + slug + " 的栏目");
  return id;
}

Result<std::vector<std::string>> contentClient::resolveTagIDs(
    const CancelToken& ctx, const std::vector<std::string>& ids,
    const std::vector<std::string>& names) const {
  std::vector<std::string> all = ids;
  for (const std::string& raw : names) {
    const std::string name(TrimSpace(raw));
    if (name.empty()) continue;
    auto data = doRequest(ctx, "POST", "/tags", {}, tagCreateRecord().Encode({name, ""}));
    if (!data) return std::unexpected(data.error());
    auto id = readTagID(std::move(*data));
    if (!id) return Fail("创建标签 " + name + " 失败: " + id.error().message);
    if (id->empty()) return Fail("创建标签 " + name + " 失败: 响应缺少 id");
    all.push_back(std::move(*id));
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& id : all) {
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

Result<mcp::ToolResult> contentClient::listCates(const mcp::CallContext& ctx,
                                                 const listCatesInput&) const {
  auto data = doRequest(ctx.cancel, "GET", "/cates/tree");
  if (!data) return std::unexpected(data.error());
  return dataResult(std::move(*data));
}

Result<mcp::ToolResult> contentClient::getCateFields(const mcp::CallContext& ctx,
                                                     const cateFieldsInput& in) const {
  std::string id(TrimSpace(in.cateID));
  if (id.empty()) {
    const std::string slug(TrimSpace(in.slug));
    if (slug.empty()) return Fail("cate_id 与 slug 至少提供一个");
    auto found = findCateID(ctx.cancel, slug);
    if (!found) return std::unexpected(found.error());
    id = std::move(*found);
  }
  auto data = doRequest(ctx.cancel, "GET", "/cates/" + http::PathEscape(id) + "/fields");
  if (!data) return std::unexpected(data.error());
  return dataResult(std::move(*data));
}

Result<mcp::ToolResult> contentClient::listTags(const mcp::CallContext& ctx,
                                                const listTagsInput&) const {
  auto data = doRequest(ctx.cancel, "GET", "/tags");
  if (!data) return std::unexpected(data.error());
  return dataResult(std::move(*data));
}

Result<mcp::ToolResult> contentClient::createTag(const mcp::CallContext& ctx,
                                                 const tagCreateInput& in) const {
  if (TrimSpace(in.name).empty()) return Fail("name 必填");
  auto data = doRequest(ctx.cancel, "POST", "/tags", {}, tagCreateRecord().Encode(in));
  if (!data) return std::unexpected(data.error());
  return dataResult(std::move(*data));
}

}  // namespace korvi::content

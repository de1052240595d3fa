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

// Every shape failure of the category tree in FindCateId, including a DataValue error, is reported
// under this one prefix.
std::unexpected<Error> TreeFailure(const std::string& reason) {
  return Fail("解析栏目树失败: " + reason);
}

}  // namespace

// Depth-first in array order, each node before its children, so the first match in that order
// wins. A matching slug whose id is missing, not a string or empty does not end the search; its
// children and later siblings are still searched. Non-array input and non-object nodes are
// skipped, and the empty string means not found.
template <class J>
std::string FindSlug(const J& nodes, std::string_view slug) {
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
      std::string found = FindSlug(*children, slug);
      if (!found.empty()) return found;
    }
  }
  return "";
}

// Instantiated for both JSON value types so callers holding either can search a tree.
template std::string FindSlug(const json::Value&, std::string_view);
template std::string FindSlug(const json::Ordered&, std::string_view);

Result<std::string> ContentClient::FindCateId(const CancelToken& ctx,
                                              const std::string& slug) const {
  auto data = DoRequest(ctx, "GET", "/cates/tree");
  if (!data) return std::unexpected(data.error());
  auto tree = DataValue(std::move(*data));
  if (!tree) return TreeFailure(tree.error().message);
  // A null tree counts as empty, so the look-up then fails as not found rather than as a tree
  // error.
  if (tree->is_null()) *tree = json::Ordered::array();
  if (!tree->is_array()) {
    return TreeFailure("cannot read " + std::string(tree->type_name()) +
                       " as an array of category nodes");
  }
  // A null node counts as a node without members.
  for (const json::Ordered& node : *tree) {
    // Only the top-level nodes are checked here; a non-object node deeper in a children list is
    // silently skipped by FindSlug.
    if (!node.is_object() && !node.is_null()) {
      return TreeFailure("cannot read " + std::string(node.type_name()) + " as a category node");
    }
  }
  std::string id = FindSlug(*tree, slug);
  if (id.empty()) return Fail("未找到 slug=" + slug + " 的栏目");
  return id;
}

// Each non-blank trimmed name creates a tag with one POST, in order, and its id is appended after
// the given ids; the first failure returns at once.
Result<std::vector<std::string>> ContentClient::ResolveTagIDs(
    const CancelToken& ctx, const std::vector<std::string>& ids,
    const std::vector<std::string>& names) const {
  std::vector<std::string> all = ids;
  for (const std::string& raw : names) {
    const std::string name(TrimSpace(raw));
    if (name.empty()) continue;
    auto data = DoRequest(ctx, "POST", "/tags", {}, TagCreateRecord().Encode({name, ""}));
    if (!data) return std::unexpected(data.error());
    auto id = ReadTagId(std::move(*data));
    if (!id) return Fail("创建标签 " + name + " 失败: " + id.error().message);
    if (id->empty()) return Fail("创建标签 " + name + " 失败: 响应缺少 id");
    all.push_back(std::move(*id));
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // Empty ids and repeats are dropped, keeping first occurrences: ids ["a", "b"] plus a created id
  // "a" give ["a", "b"].
  for (std::string& id : all) {
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// The tree is passed back as the server sent it, without the shape checks that FindCateId applies.
Result<mcp::ToolResult> ContentClient::ListCates(const mcp::CallContext& ctx,
                                                 const ListCatesInput&) const {
  auto data = DoRequest(ctx.cancel, "GET", "/cates/tree");
  if (!data) return std::unexpected(data.error());
  return DataResult(std::move(*data));
}

Result<mcp::ToolResult> ContentClient::GetCateFields(const mcp::CallContext& ctx,
                                                     const CateFieldsInput& in) const {
  // A non-blank cate_id wins when both are given; the slug costs an extra tree request and is used
  // only when the trimmed id is empty.
  std::string id(TrimSpace(in.cateID));
  if (id.empty()) {
    const std::string slug(TrimSpace(in.slug));
    if (slug.empty()) return Fail("cate_id 与 slug 至少提供一个");
    auto found = FindCateId(ctx.cancel, slug);
    if (!found) return std::unexpected(found.error());
    id = std::move(*found);
  }
  // The id is path-escaped because it comes from the caller or from the server's tree.
  auto data = DoRequest(ctx.cancel, "GET", "/cates/" + http::PathEscape(id) + "/fields");
  if (!data) return std::unexpected(data.error());
  return DataResult(std::move(*data));
}

Result<mcp::ToolResult> ContentClient::ListTags(const mcp::CallContext& ctx,
                                                const ListTagsInput&) const {
  auto data = DoRequest(ctx.cancel, "GET", "/tags");
  if (!data) return std::unexpected(data.error());
  return DataResult(std::move(*data));
}

Result<mcp::ToolResult> ContentClient::CreateTag(const mcp::CallContext& ctx,
                                                 const TagCreateInput& in) const {
  // Only a blank name is rejected; the record is encoded from the untrimmed input, unlike
  // ResolveTagIDs, which sends trimmed names.
  if (TrimSpace(in.name).empty()) return Fail("name 必填");
  auto data = DoRequest(ctx.cancel, "POST", "/tags", {}, TagCreateRecord().Encode(in));
  if (!data) return std::unexpected(data.error());
  return DataResult(std::move(*data));
}

}  // namespace korvi::content

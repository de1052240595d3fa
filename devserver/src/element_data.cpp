// The store reads behind each custom element.
#include "element_data.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "db.h"
#include "render/elements.h"
#include "site_html.h"

namespace korvi::dev {
namespace {

using nlohmann::json;
using Fetched = std::expected<json, std::string>;

// A stored record reduced to the fields the metadata lists.
json RecordView(const json& record) {
  // The article element's field list sets which keys every view has. It is looked up once, on the
  // first call.
  static const ElementSpec* const article = FindElement("article");
  json out = json::object();
  for (const auto& f : article->fields) {
    std::string name = f.name;
    if (name == "detail_path") {
      // detail_path is not stored but derived from the id, e.g. "12" gives "/content/12".
      out[name] = DetailPath(record.value("id", ""));
    } else if (name == "fields") {
      // Moved, never copied: the renderer refuses fields that nest too deep,
      // and a copy would recurse once per level.
      auto raw = record.find("fields");
      // The stored fields text is parsed with exceptions off. Text that fails to parse, or is not
      // an object, becomes {}.
      json parsed = raw != record.end() && raw->is_string()
                        ? json::parse(raw->get_ref<const std::string&>(), nullptr, false)
                        : json();
      out[name] = parsed.is_object() ? std::move(parsed) : json::object();
    } else {
      // A listed field missing from the record becomes null, so every view has the same keys.
      out[name] = record.contains(name) ? record[name] : json();
    }
  }
  return out;
}

std::string Param(const json& params, const char* name) {
  auto it = params.find(name);
  // A missing or non-string parameter reads as "", which callers treat as not given.
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A positive whole number written in decimal, or `fallback` when empty.
std::optional<int64_t> Count(const std::string& text, int64_t fallback, int64_t max) {
  // An empty text gives the fallback. At most 9 digits are accepted, so stoll cannot overflow.
  // Signs, spaces and "0" are refused, and values above max are clamped, e.g. "2000000" with a max
  // of 1000000 gives 1000000.
  if (text.empty()) return fallback;
  if (text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  int64_t n = std::stoll(text);
  if (n < 1) return std::nullopt;
  return std::min(n, max);
}

Fetched Article(Db& db, const std::string& tenant, const json& params) {
  std::string id = Param(params, "id");
  auto record = db.GetContent(tenant, id);
  if (!record) {
    // Only a 404, which includes an id that ParseId rejects, becomes a message naming the data-id.
    // Other faults pass on their own message.
    if (record.error().status == 404)
      return std::unexpected("data-id \"" + id + "\": no such content");
    return std::unexpected(record.error().message);
  }
  return RecordView(*record);
}

// The node of `tree` whose id or slug is `key`.
const json* FindCate(const json& tree, const std::string& key) {
  // A depth-first search with an explicit stack instead of recursion. It returns the first node
  // whose id or slug matches. The last node pushed is checked first, so later siblings are tried
  // before earlier ones.
  std::vector<const json*> todo;
  for (const auto& n : tree) todo.push_back(&n);
  while (!todo.empty()) {
    const json* n = todo.back();
    todo.pop_back();
    if (n->value("id", "") == key || n->value("slug", "") == key) return n;
    if (n->contains("children")) {
      for (const auto& c : (*n)["children"]) todo.push_back(&c);
    }
  }
  return nullptr;
}

Fetched ArticleList(Db& db, const std::string& tenant, const json& params) {
  std::string key = Param(params, "cate");
  auto tree = db.CateTree(tenant);
  if (!tree) return std::unexpected(tree.error().message);
  const json* cate = FindCate(*tree, key);
  if (!cate) return std::unexpected("data-cate \"" + key + "\": no such category");
  // size defaults to 10 and is capped at kMaxPageSize. page defaults to 1 and is capped at
  // 1000000.
  auto size = Count(Param(params, "size"), 10, kMaxPageSize);
  if (!size)
    return std::unexpected("data-size \"" + Param(params, "size") + "\": not a positive number");
  auto page = Count(Param(params, "page"), 1, 1000000);
  if (!page)
    return std::unexpected("data-page \"" + Param(params, "page") + "\": not a positive number");
  ContentQuery q;
  q.cateId = (*cate)["id"].get<std::string>();
  // Only published records of the category are listed, in ListContents order: pinned first, then
  // sort, then newest.
  q.status = "published";
  q.size = *size;
  q.page = *page;
  auto found = db.ListContents(tenant, q);
  if (!found) return std::unexpected(found.error().message);
  json list = json::array();
  for (const auto& r : (*found)["list"]) list.push_back(RecordView(r));
  return list;
}

// Copies the tree recursively, keeping only id, name, slug and children. Missing values become "".
json NavNode(const json& node) {
  json children = json::array();
  if (node.contains("children")) {
    for (const auto& c : node["children"]) children.push_back(NavNode(c));
  }
  return json{{"id", node.value("id", "")},
              {"name", node.value("name", "")},
              {"slug", node.value("slug", "")},
              {"children", std::move(children)}};
}

Fetched CateNav(Db& db, const std::string& tenant, const json& params) {
  auto tree = db.CateTree(tenant);
  if (!tree) return std::unexpected(tree.error().message);
  const json* level = &*tree;
  std::string parent = Param(params, "parent");
  if (!parent.empty()) {
    const json* cate = FindCate(*tree, parent);
    if (!cate) return std::unexpected("data-parent \"" + parent + "\": no such category");
    // With a parent given, its children are listed instead of the top level.
    level = &(*cate)["children"];
  }
  json out = json::array();
  for (const auto& n : *level) out.push_back(NavNode(n));
  return out;
}

using Fetch = Fetched (*)(Db& db, const std::string& tenant, const json& params);

// The read behind each element of the table, by its name.
constexpr std::pair<std::string_view, Fetch> kFetches[] = {
    {"article", Article},
    {"article-list", ArticleList},
    {"cate-nav", CateNav},
};

}  // namespace

ElementData StoreElementData(Db& db, std::string tenant) {
  // The lambda captures db by reference and keeps its own copy of tenant. Each call looks up
  // element.name in kFetches; a name that is not there gets an error string instead of data.
  return
      [&db, tenant = std::move(tenant)](const ElementSpec& element, const json& params) -> Fetched {
        for (const auto& [name, fetch] : kFetches) {
          if (name == element.name) return fetch(db, tenant, params);
        }
        return std::unexpected(std::string("no data for this element"));
      };
}

std::string DetailPath(std::string_view id) { return "/content/" + UrlPathEscape(id, false); }

}  // namespace korvi::dev

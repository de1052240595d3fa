// The custom element table.
#include "render/elements.h"

#include <algorithm>
#include <cctype>

namespace korvi::dev {
namespace {

// The record fields shared by article and article-list, each with a name, a type and a
// description.
const std::vector<ElementField> kRecordFields = {
    {"id", "string", "content id"},
    {"title", "string", "title"},
    {"subtitle", "string", "subtitle"},
    {"summary", "string", "summary"},
    {"cover", "string", "main cover URL"},
    {"body", "html", "body HTML"},
    {"author", "string", "author"},
    {"published_at", "int", "publication time, Unix seconds"},
    {"detail_path", "string", "detail page path /content/{id}"},
    {"fields", "object", "category custom fields"},
};

}  // namespace

const std::vector<ElementSpec>& Elements() {
  // Built once on the first call, with thread-safe static initialization. The vector lives for the
  // rest of the program, so pointers into it stay valid.
  static const std::vector<ElementSpec> table = {
      {"article",
       "one content record; the children render once with it",
       "content.detail",
       false,
       {{"data-id", "content id", true}},
       kRecordFields},
      {"article-list",
       "published content records of a category; the children render once per item",
       "content.list",
       true,
       {{"data-cate", "category id or slug", true},
        {"data-size", "items per page, default 10", false},
        {"data-page", "page number, default 1", false}},
       kRecordFields},
      {"cate-nav",
       "the category tree; the children render once per node",
       "cate.tree",
       true,
       {{"data-parent", "parent category id or slug", false}},
       {{"id", "string", "category id"},
        {"name", "string", "name"},
        {"slug", "string", "slug"},
        {"children", "list", "sub-categories"}}},
  };
  return table;
}

// Only the tag side is lowered before comparison, so stored names must be lower case; "ARTICLE"
// finds "article". The size check comes first, so "article" never matches "article-list". An
// unknown tag gives nullptr.
const ElementSpec* FindElement(std::string_view tag) {
  for (const auto& e : Elements()) {
    std::string_view name = e.name;
    if (name.size() == tag.size() &&
        std::equal(name.begin(), name.end(), tag.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &e;
    }
  }
  return nullptr;
}

}  // namespace korvi::dev

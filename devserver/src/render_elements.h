// The custom elements of the template language: one table that the renderer
// (which element a tag is, which attributes it needs, which fields its data
// has) and api/config (the metadata the assistant reads) both use, so the two
// cannot drift apart. Each element reads the caller's tenant from the store.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korvi::dev {

class Db;

struct ElementAttr {
  const char* name;  // as written on the tag, "data-id"
  const char* description;
  bool required;
};

struct ElementField {
  const char* name;
  const char* type;
  const char* description;
};

struct ElementSpec {
  const char* name;  // lower case, "article-list"
  const char* description;
  const char* method;
  bool returns_list;  // children render once per item, otherwise once with the object
  std::vector<ElementAttr> attrs;
  std::vector<ElementField> fields;
  // The element's data for `params` (data- attributes, prefix removed), or a
  // message naming the attribute whose value is unknown.
  std::expected<nlohmann::json, std::string> (*fetch)(Db& db, const std::string& tenant,
                                                      const nlohmann::json& params);
};

const std::vector<ElementSpec>& Elements();

// The element registered under `tag`, matched without regard to case.
const ElementSpec* FindElement(std::string_view tag);

// The detail page path of a content record: "/content/" and the id as one
// path segment (characters outside A-Z a-z 0-9 - . _ ~ percent-escaped).
std::string DetailPath(std::string_view id);

}  // namespace korvi::dev

// The custom elements of the template language: one table that the renderer
// (which element a tag is, which attributes it needs, which fields its data
// has), api/config (the metadata the assistant reads) and the data provider
// behind RenderOptions::elements all use, so they cannot drift apart. The
// renderer reads no store: each element's data comes from the provider.
// Constant data; safe on any thread.
#pragma once

#include <string_view>
#include <vector>

namespace korvi::dev {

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
  bool returnsList;  // children render once per item, otherwise once with the object
  std::vector<ElementAttr> attrs;
  std::vector<ElementField> fields;
};

const std::vector<ElementSpec>& Elements();

// The element registered under `tag`, matched without regard to case.
const ElementSpec* FindElement(std::string_view tag);

}  // namespace korvi::dev

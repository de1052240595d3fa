// Content records as the content API receives them: the request body of
// POST/PUT /contents and the query of GET /contents, checked field by field.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fault.h"

namespace korvi::dev {

struct ContentInput {
  std::string title, superscript, subtitle, summary, body, cover;
  std::vector<std::string> covers;
  std::string author, source;
  std::string status = "draft";  // draft, published or offline
  bool isTop = false, isRecommend = false;
  int64_t sort = 0;
  std::string fields = "{}";  // text of a JSON object
  std::optional<int64_t> publishedAt;
  std::vector<int64_t> cateIds;
  int64_t primaryCate = 0;  // 0 when there are no categories
  std::vector<int64_t> tagIds;
  std::vector<std::string> tagNames;
  std::string linkUrl, seoTitle, seoKeywords, seoDesc;
};

struct ContentQuery {
  std::string cateId, keyword, status, tagId;
  bool top = false, recommend = false;
  int64_t page = 1, size = 20;
};

inline constexpr int64_t kMaxPageSize = 200;

// Reads a body into a record. Wrong types, an unknown status, a title that is
// empty, `fields` that is not the text of a JSON object or nests deeper than
// `max_fields_depth` levels (the object counts as one; the renderer takes no
// deeper data) and a primary category outside `cate_ids` are refused with a
// 400 fault.
Outcome<ContentInput> ParseContentInput(const nlohmann::json& body, int max_fields_depth);

// Reads the list query: page defaults to 1, size to 20 and is capped at 200.
Outcome<ContentQuery> ParseContentQuery(const std::multimap<std::string, std::string>& params);

}  // namespace korvi::dev

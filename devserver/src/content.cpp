// Reading a content record's body and the list query, field by field.
#include "content.h"

#include <charconv>
#include <limits>

#include "render/render.h"

namespace korvi::dev {
namespace {

using nlohmann::json;

// The text comes from the JSON library's type_name, so a refused member reports what it actually
// was, such as "number" or "array".
std::string TypeName(const json& v) { return v.type_name(); }

// Each reader leaves the target untouched when the member is absent or null.
Outcome<void> ReadString(const json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string())
    return BadRequest(std::string(key) + " must be a string, got " + TypeName(*it));
  out = it->get<std::string>();
  return {};
}

Outcome<void> ReadBool(const json& body, const char* key, bool& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_boolean())
    return BadRequest(std::string(key) + " must be a boolean, got " + TypeName(*it));
  out = it->get<bool>();
  return {};
}

Outcome<void> ReadInt(const json& body, const char* key, std::optional<int64_t>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  // The reader keeps every non-negative integer as unsigned: one above
  // 2^63-1 does not fit the column.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return BadRequest(std::string(key) + " is out of range");
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  // A negative integer lands here as signed. A float such as 1.0, or a string, falls through to
  // the refusal, so an integer member must be sent without a fraction.
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return {};
  }
  return BadRequest(std::string(key) + " must be an integer, got " + TypeName(*it));
}

Outcome<void> ReadStrings(const json& body, const char* key, std::vector<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_array()) return BadRequest(std::string(key) + " must be an array of strings");
  // Entries are appended after whatever `out` already holds. A non-string element ends the read,
  // and the entries before it stay appended.
  for (const auto& v : *it) {
    if (!v.is_string()) return BadRequest(std::string(key) + " must be an array of strings");
    out.push_back(v.get<std::string>());
  }
  return {};
}

// Ids travel as decimal strings and come back as positive numbers in first-seen order, with
// duplicates dropped: ["3","1","3"] gives [3, 1].
Outcome<void> ReadIds(const json& body, const char* key, std::vector<int64_t>& out) {
  std::vector<std::string> texts;
  if (auto r = ReadStrings(body, key, texts); !r) return r;
  for (const auto& t : texts) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars takes no '+' or spaces and flags overflow, and the end-pointer check refuses
    // trailing text. So "12x", " 5", "0", "-4" and a 20-digit number are all refused, while "007"
    // reads as 7.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v <= 0) {
      return BadRequest(std::string(key) + " holds an unknown id \"" + t + "\"");
    }
    bool seen = false;
    // A linear scan over the ids kept so far; the first occurrence fixes each id's position.
    for (int64_t x : out) seen = seen || x == v;
    if (!seen) out.push_back(v);
  }
  return {};
}

// An empty string counts as blank, since no non-space character is found.
bool IsBlank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

bool ValidStatus(const std::string& s) {
  return s == "draft" || s == "published" || s == "offline";
}

// An empty value, or one at or below zero, gives the fallback. Only text that is not wholly an
// integer is an error: "0" and "-3" give the fallback, while "5x" is refused.
Outcome<int64_t> QueryInt(const std::string& key, const std::string& text, int64_t fallback) {
  if (text.empty()) return fallback;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return BadRequest(key + " must be an integer");
  }
  return v <= 0 ? fallback : v;
}

}  // namespace

Outcome<ContentInput> ParseContentInput(const json& body, int max_fields_depth) {
  if (!body.is_object()) return BadRequest("request body must be a JSON object");
  ContentInput in;
  std::optional<int64_t> sort;
  std::string primary;
  // Every reader in this list runs before any result is checked. The first failure in list order
  // is the one returned.
  std::vector<Outcome<void>> steps = {
      ReadString(body, "title", in.title),
      ReadString(body, "superscript", in.superscript),
      ReadString(body, "subtitle", in.subtitle),
      ReadString(body, "summary", in.summary),
      ReadString(body, "body", in.body),
      ReadString(body, "cover", in.cover),
      ReadStrings(body, "covers", in.covers),
      ReadString(body, "author", in.author),
      ReadString(body, "source", in.source),
      ReadString(body, "status", in.status),
      ReadBool(body, "is_top", in.isTop),
      ReadBool(body, "is_recommend", in.isRecommend),
      ReadInt(body, "sort", sort),
      ReadString(body, "fields", in.fields),
      ReadInt(body, "published_at", in.publishedAt),
      ReadIds(body, "cate_ids", in.cateIds),
      ReadString(body, "primary_cate", primary),
      ReadIds(body, "tag_ids", in.tagIds),
      ReadStrings(body, "tag_names", in.tagNames),
      ReadString(body, "link_url", in.linkUrl),
      ReadString(body, "seo_title", in.seoTitle),
      ReadString(body, "seo_keywords", in.seoKeywords),
      ReadString(body, "seo_desc", in.seoDesc),
  };
  for (auto& s : steps) {
    if (!s) return std::unexpected(s.error());
  }
  // A title made only of whitespace is refused like a missing one; otherwise its text is kept
  // untrimmed.
  if (IsBlank(in.title)) return BadRequest("title is required");
  if (in.status.empty()) in.status = "draft";
  if (!ValidStatus(in.status)) {
    return BadRequest("status must be draft, published or offline, got \"" + in.status + "\"");
  }
  in.sort = sort.value_or(0);
  if (IsBlank(in.fields)) in.fields = "{}";
  // Parsing without exceptions turns malformed text into a discarded value instead of throwing,
  // and the next check catches it.
  json parsed = json::parse(in.fields, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return BadRequest("fields must be the text of a JSON object");
  }
  if (NestsDeeperThan(parsed, max_fields_depth)) {
    return BadRequest("fields nests deeper than " + std::to_string(max_fields_depth) + " levels");
  }
  // primary_cate must match the decimal form of one of the parsed ids exactly, so "07" does not
  // match id 7. Once it matches, stoll cannot fail.
  if (!primary.empty()) {
    bool found = false;
    for (int64_t id : in.cateIds) found = found || std::to_string(id) == primary;
    if (!found) return BadRequest("primary_cate \"" + primary + "\" is not in cate_ids");
    in.primaryCate = std::stoll(primary);
  } else if (!in.cateIds.empty()) {
    in.primaryCate = in.cateIds.front();
  }
  return in;
}

Outcome<ContentQuery> ParseContentQuery(const std::multimap<std::string, std::string>& params) {
  ContentQuery q;
  // Only one value is read for each key, so a repeated parameter contributes just one of its
  // values.
  auto get = [&](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  q.cateId = get("cate_id");
  q.keyword = get("keyword");
  q.status = get("status");
  q.tagId = get("tag_id");
  if (!q.status.empty() && !ValidStatus(q.status)) {
    return BadRequest("status must be draft, published or offline, got \"" + q.status + "\"");
  }
  // Only the exact texts "1" and "true" switch a flag on; "TRUE" or "yes" leave it off.
  q.top = get("top") == "1" || get("top") == "true";
  q.recommend = get("recommend") == "1" || get("recommend") == "true";
  auto page = QueryInt("page", get("page"), 1);
  if (!page) return std::unexpected(page.error());
  // Examples: size=500 becomes 200 below, size=0 or an absent size becomes 20, and page=-2 becomes
  // 1.
  auto size = QueryInt("size", get("size"), 20);
  if (!size) return std::unexpected(size.error());
  q.page = std::min<int64_t>(*page, 1'000'000'000);  // keeps the row offset in range
  q.size = std::min(*size, kMaxPageSize);
  return q;
}

}  // namespace korvi::dev

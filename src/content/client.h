// Inside the content module: the content service client, the tool input
// records and the pure helpers over reply payloads. Only the module itself
// and its tests include this header; the program uses content.h.
//
// Thread-safety: a contentClient has no mutable state of its own. It reads
// the server address and the token from the shared Config (under its lock)
// at every request, so one client serves concurrent tool calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "config/config.h"
#include "http/http.h"
#include "json/json.h"
#include "mcp/record.h"
#include "mcp/server.h"

namespace korvi::content {

// Query parameters: name to one value. Empty means no query string.
using Query = std::map<std::string, std::string>;

// Replies longer than this are cut; the cut text then fails to read.
inline constexpr std::size_t kMaxReply = 8u * 1024 * 1024;
inline constexpr std::chrono::seconds kTimeout{30};

struct ListCatesInput {};
struct ListTagsInput {};

struct CateFieldsInput {
  std::string cateID{};
  std::string slug{};
};

// Also the request body of every tag creation.
struct TagCreateInput {
  std::string name{};
  std::string slug{};
};

struct ContentListInput {
  std::string cateID{};
  std::string keyword{};
  std::string status{};
  std::string tagID{};
  bool top = false;
  bool recommend = false;
  std::int64_t page = 0;
  std::int64_t size = 0;
};

struct ContentIdInput {
  std::string id{};
};

// Also the request body of create_content and update_content.
struct ContentSaveInput {
  std::string title{};
  std::string superscript{};
  std::string subtitle{};
  std::string summary{};
  std::string body{};
  std::string cover{};
  std::vector<std::string> covers{};
  std::string author{};
  std::string source{};
  std::string status{};
  bool isTop = false;
  bool isRecommend = false;
  std::int64_t sort = 0;
  std::string fields{};  // a JSON object as text; sent as a string, never parsed
  std::optional<std::int64_t> publishedAt{};
  std::vector<std::string> cateIDs{};
  std::string primaryCate{};
  std::vector<std::string> tagIDs{};
  std::vector<std::string> tagNames{};
  std::string linkURL{};
  std::string seoTitle{};
  std::string seoKeywords{};
  std::string seoDesc{};
};

struct ContentUpdateInput {
  std::string id{};
  ContentSaveInput save{};
};

// The field tables: input schemas, argument decoding, request bodies.
const mcp::Record<ListCatesInput>& ListCatesRecord();
const mcp::Record<ListTagsInput>& ListTagsRecord();
const mcp::Record<CateFieldsInput>& CateFieldsRecord();
const mcp::Record<TagCreateInput>& TagCreateRecord();
const mcp::Record<ContentListInput>& ContentListRecord();
const mcp::Record<ContentIdInput>& ContentIdRecord();
const mcp::Record<ContentSaveInput>& ContentSaveRecord();
const mcp::Record<ContentUpdateInput>& ContentUpdateRecord();

// The `data` of a reply, read once with the envelope: members in the order of
// the text; nothing when the reply had none.
using Data = std::optional<json::Ordered>;

// The API envelope as the content service reads it.
struct Envelope {
  std::int64_t code = 0;
  std::string message{};
  Data data{};
};

// Reads a reply body as the envelope: exactly one JSON value, an object
// (member names matched without regard to letter case, the last one
// winning) or a bare null. Fails with the reader's reason.
Result<Envelope> ReadEnvelope(std::string_view body);

// The value of the data; no data fails as empty text does.
Result<json::Ordered> DataValue(Data&& data);

// The `id` of a tag creation reply (name matched without regard to case).
// Fails with the reader's reason; an empty id is returned as such.
Result<std::string> ReadTagId(Data&& data);

// The data as a text result: generic values (numbers as doubles) written
// indented by two spaces, members sorted; no data is null.
mcp::ToolResult DataResult(Data&& data);
// The same for data given as text (numbers as doubles, "-0" keeping its
// sign); fails with the reader's reason.
Result<mcp::ToolResult> JsonResult(std::string_view data);

// Pre-order search of category nodes for the first one whose `slug` is
// `slug` and whose `id` is a non-empty string; "" when there is none.
// Elements that are not objects are passed over.
template <class J>
std::string FindSlug(const J& nodes, std::string_view slug);

// "/content/" + the escaped id.
std::string DetailPath(std::string_view id);
// Sets `detail_path` on every object in the data's `list` that has a
// non-empty string `id`; nothing happens when the data is not an object.
void AddListDetailPaths(Data& data);
// Sets `detail_path` of `id` at the top level of the data and inside its
// `content` object; nothing happens when the data is not an object.
void AddDetailPath(Data& data, std::string_view id);

class ContentClient {
 public:
  ContentClient(std::shared_ptr<config::Config> cfg, std::string basePath)
      : cfg_(std::move(cfg)), basePath_(std::move(basePath)), http_(kTimeout) {}

  // One request under the content base path; returns the `data` of the
  // reply's envelope.
  Result<Data> DoRequest(const CancelToken& ctx, const std::string& method, const std::string& path,
                         const Query& query = {},
                         const std::optional<json::Ordered>& body = std::nullopt) const;

  // Category and tag tools.
  Result<mcp::ToolResult> ListCates(const mcp::CallContext& ctx, const ListCatesInput& in) const;
  Result<mcp::ToolResult> GetCateFields(const mcp::CallContext& ctx,
                                        const CateFieldsInput& in) const;
  Result<mcp::ToolResult> ListTags(const mcp::CallContext& ctx, const ListTagsInput& in) const;
  Result<mcp::ToolResult> CreateTag(const mcp::CallContext& ctx, const TagCreateInput& in) const;

  Result<std::string> FindCateId(const CancelToken& ctx, const std::string& slug) const;
  Result<std::vector<std::string>> ResolveTagIDs(const CancelToken& ctx,
                                                 const std::vector<std::string>& ids,
                                                 const std::vector<std::string>& names) const;

  // Content record tools.
  Result<mcp::ToolResult> ListContents(const mcp::CallContext& ctx,
                                       const ContentListInput& in) const;
  Result<mcp::ToolResult> GetContent(const mcp::CallContext& ctx, const ContentIdInput& in) const;
  Result<mcp::ToolResult> CreateContent(const mcp::CallContext& ctx,
                                        const ContentSaveInput& in) const;
  Result<mcp::ToolResult> UpdateContent(const mcp::CallContext& ctx,
                                        const ContentUpdateInput& in) const;
  Result<mcp::ToolResult> DeleteContent(const mcp::CallContext& ctx,
                                        const ContentIdInput& in) const;

  const std::string& BasePath() const { return basePath_; }

 private:
  std::shared_ptr<config::Config> cfg_;
  std::string basePath_;
  http::Client http_;
};

}  // namespace korvi::content

// The content service transport: one request under the content base path,
// the reading of the API envelope, and the text result of a payload.
#include "content/client.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "json/decode.h"
#include "json/members.h"

namespace korvi::content {
namespace {

using Member = json::Member<json::Ordered>;

// A number that is no 64-bit integer is named by its kind alone.
constexpr json::Reader<json::Ordered> kReply(json::Words<json::Ordered>{
    .integer = "a 64-bit integer", .number = json::NumberWords::kKind});

}  // namespace

Result<json::Ordered> DataValue(Data&& data) {
  if (data) return std::move(*data);
  // No data reads as empty text.
  auto v = json::Parse<json::Ordered>("");
  if (!v) return std::unexpected(v.error());
  return std::move(*v);
}

Result<Envelope> ReadEnvelope(std::string_view body) {
  // Bytes that are not UTF-8 stand for U+FFFD, as a string reader takes them.
  auto members = json::ObjectMembers<json::Ordered>(json::ToValidUtf8(body), "the reply envelope");
  if (!members) return std::unexpected(members.error());
  Envelope env;
  auto ok = json::ReadFields<json::Ordered>(
      *members,
      {{"code",
        [&](Member& m) { return kReply.Int64(m.value, env.code, json::Path().Member("code")); }},
       {"message",
        [&](Member& m) {
          return kReply.String(m.value, env.message, json::Path().Member("message"));
        }},
       {"data", [&](Member& m) -> Result<void> {
          // A bare -0 keeps its sign, as it does inside containers.
          if (m.literal == "-0") m.value = -0.0;
          env.data = std::move(m.value);
          return {};
        }}});
  if (!ok) return std::unexpected(ok.error());
  return env;
}

Result<std::string> ReadTagId(Data&& data) {
  auto tag = DataValue(std::move(data));
  if (!tag) return std::unexpected(tag.error());
  if (tag->is_null()) return std::string();
  if (!tag->is_object()) {
    return kReply.Wrong(*tag, "a tag", json::Path());
  }
  std::string id;
  auto members = json::MembersOf(*tag);
  auto ok = json::ReadFields<json::Ordered>(
      members,
      {{"id", [&](Member& m) { return kReply.String(m.value, id, json::Path().Member("id")); }}});
  if (!ok) return std::unexpected(ok.error());
  return id;
}

mcp::ToolResult DataResult(Data&& data) {
  if (!data) return mcp::TextResult("null");
  // Members sorted by name, numbers as doubles.
  return mcp::TextResult(json::Write(json::Converted<json::Value>(std::move(*data), true), 2));
}

Result<mcp::ToolResult> JsonResult(std::string_view data) {
  auto v = json::ParseDoubles(data.empty() ? std::string_view("null") : data);
  if (!v) return std::unexpected(v.error());
  return mcp::TextResult(json::Write(*v, 2));
}

Result<Data> ContentClient::DoRequest(const CancelToken& ctx, const std::string& method,
                                      const std::string& path, const Query& query,
                                      const std::optional<json::Ordered>& body) const {
  const std::string server = cfg_->Get().ServerURL;
  if (TrimSpace(server).empty()) return Fail("未配置业务服务器地址（serverUrl / -server）");

  http::Request req;
  req.method = method;
  req.url = server;
  while (!req.url.empty() && req.url.back() == '/') req.url.pop_back();
  req.url += basePath_;
  req.url += path;
  char sep = '?';
  for (const auto& [name, value] : query) {  // a std::map: sorted by name
    req.url += sep;
    req.url += http::QueryEscape(name);
    req.url += '=';
    req.url += http::QueryEscape(value);
    sep = '&';
  }
  if (body) {
    req.body = json::Write(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (std::string token = cfg_->Token(); !token.empty()) {
    req.headers.push_back({"Authorization", "Bearer " + token});
  }
  req.maxBody = kMaxReply;

  auto resp = http_.Do(req, ctx);
  if (!resp) return std::unexpected(resp.error());
  const std::string status = std::to_string(resp->status);

  auto env = ReadEnvelope(resp->body);
  if (!env) {
    return Fail("业务响应解析失败（HTTP " + status + "）: " + std::string(TrimSpace(resp->body)));
  }
  if (resp->status != 200) return Fail("请求失败（HTTP " + status + "）：" + env->message);
  if (env->code != 0) {
    return Fail("业务错误 " + std::to_string(env->code) + "：" + env->message);
  }
  return std::move(env->data);
}

}  // namespace korvi::content
